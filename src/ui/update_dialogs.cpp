/*
 * Builds the update dialog and the update settings dialog and ties them to the update manager by
 * signals. run_update_dialog creates the dialog, connects its start signal to the manager and the
 * manager's progress, success and failure signals back to it, runs it modally and then reads the
 * outcome from the dialog's state. Until the manager reports progress, a timer moves the bar. The
 * settings dialog fills its fields from the manager and its settings store when it is built and
 * writes them back on saving; the time of a check is stored as soon as that check ends.
 */
#include "ui/update_dialogs.h"

#include "config.h"
#include "ui/prompts.h"
#include "updater/update_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// An empty APP_VERSION reads "Unbekannt", so the text put after "Aktuelle Version:" is never
// blank.
QString current_version_text() {
    return APP_VERSION.isEmpty() ? QStringLiteral("Unbekannt") : APP_VERSION;
}

// The label is created without a parent: it must be added to a layout that belongs to a widget,
// which then takes ownership. An empty style leaves the style sheet unset, so the label keeps the
// inherited look.
QLabel* label(const QString& text, const QString& object_name, const QString& style = {}) {
    auto* result = new QLabel(text);
    result->setObjectName(object_name);
    if (!style.isEmpty())
        result->setStyleSheet(style);
    return result;
}

// A default QFont is the application's font, so the family stays and size and weight change.
QFont bold_font(int point_size) {
    QFont font;
    font.setPointSize(point_size);
    font.setBold(true);
    return font;
}

// The common look of the settings dialog's groups.
QGroupBox* settings_group(const QString& title, const QString& object_name, QVBoxLayout*& layout) {
    // layout is an out parameter: the caller's pointer is turned to the new group's layout. The
    // settings dialog passes the same variable for its three groups, so the rows of one group must
    // be added before the next call.
    auto* group = new QGroupBox(title);
    group->setObjectName(object_name);
    group->setStyleSheet(
        QStringLiteral("QGroupBox { font-weight: bold; margin-top: 12px; padding-top: 12px; }"
                       "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 4px; }"));
    layout = new QVBoxLayout(group);
    layout->setContentsMargins(16, 20, 16, 16);
    layout->setSpacing(12);
    return group;
}

// The caller creates value and keeps the pointer to change its text later, while the box becomes
// its owner through the layout. Font and style sheet of value are set here and replace what the
// caller set before.
QFrame* info_box(const QString& title, QLabel* value, const QString& object_name) {
    auto* box = new QFrame;
    box->setObjectName(object_name);
    // The selector names this one frame, for example QFrame#version_box. QLabel derives from
    // QFrame, so a plain QFrame rule would also draw background and border around the two labels
    // inside.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background-color: palette(alternate-base); "
                                      "border: 1px solid palette(mid); border-radius: 6px; }")
                           .arg(object_name));
    auto* layout = new QVBoxLayout(box);
    layout->addWidget(label(title, object_name + QStringLiteral("_title"),
                            QStringLiteral("color: grey; font-size: 11px; border: none;")));
    value->setFont(bold_font(12));
    value->setStyleSheet(QStringLiteral("border: none;"));
    layout->addWidget(value);
    return box;
}

QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Used for display alone. The store holds the time as ISO text, which the settings dialog parses
// back, so this format can change without touching stored values.
const QString DATE_TIME_FORMAT = QStringLiteral("dd.MM.yyyy HH:mm");

} // namespace

// --- UpdateDialog -------------------------------------------------------------------------------

UpdateDialog::UpdateDialog(const QVariantMap& update_info, QWidget* parent)
    : QDialog(parent), m_update_info(update_info) {
    // The map is read by the keys "version", "published_at" and "release_notes". A missing key
    // gives an empty string, so the dialog can also be built from a partly filled map.
    setObjectName(QStringLiteral("update_dialog"));
    setWindowTitle(QStringLiteral("Quorvia Update verfügbar"));
    setModal(true);
    setMinimumWidth(500);
    setMaximumWidth(600);
    const QString version = update_info.value(QStringLiteral("version")).toString();
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout;
    QLabel* badge = label(QStringLiteral("U"), QStringLiteral("update_badge"),
                          QStringLiteral("background-color: #2196F3; border-radius: 24px; color: white; "
                                         "font-weight: bold; font-size: 24px;"));
    // 48 pixels a side with the style's radius of 24 makes the badge a full circle; the two
    // numbers must change together.
    badge->setFixedSize(48, 48);
    badge->setAlignment(Qt::AlignCenter);
    header->addWidget(badge);
    auto* titles = new QVBoxLayout;
    QLabel* title = label(QStringLiteral("Update verfügbar"), QStringLiteral("update_title"));
    title->setFont(bold_font(14));
    titles->addWidget(title);
    titles->addWidget(label(QStringLiteral("Version %1 ist verfügbar").arg(version),
                            QStringLiteral("update_subtitle"), QStringLiteral("color: #666;")));
    header->addLayout(titles);
    header->addStretch();
    layout->addLayout(header);

    auto* info_group = new QGroupBox(QStringLiteral("Update-Informationen"));
    info_group->setObjectName(QStringLiteral("info_group"));
    auto* info_layout = new QVBoxLayout(info_group);
    // A missing or unreadable time gives an invalid QDateTime, and the row is left out. The day is
    // taken in the time zone of the text, without conversion: 23:30 in UTC shows the UTC day even
    // where the next one has begun.
    const QDateTime published =
        QDateTime::fromString(update_info.value(QStringLiteral("published_at")).toString(), Qt::ISODate);
    if (published.isValid())
        info_layout->addWidget(
            label(QStringLiteral("Veröffentlicht: %1").arg(published.date().toString("dd.MM.yyyy")),
                  QStringLiteral("published_label"), QStringLiteral("color: #666;")));
    info_layout->addWidget(label(QStringLiteral("Aktuelle Version: %1").arg(current_version_text()),
                                 QStringLiteral("current_version_label")));
    info_layout->addWidget(label(QStringLiteral("Neue Version: %1").arg(version),
                                 QStringLiteral("new_version_label"),
                                 QStringLiteral("font-weight: bold; color: #4CAF50;")));
    layout->addWidget(info_group);

    auto* notes_group = new QGroupBox(QStringLiteral("Was ist neu?"));
    auto* notes_layout = new QVBoxLayout(notes_group);
    auto* notes = new QPlainTextEdit;
    notes->setObjectName(QStringLiteral("release_notes"));
    notes->setReadOnly(true);
    notes->setMaximumHeight(150);
    // The test is for the key, not for its content: notes that are present but empty show an empty
    // field, and the substitute text appears when the key is missing.
    notes->setPlainText(update_info.contains(QStringLiteral("release_notes"))
                            ? update_info.value(QStringLiteral("release_notes")).toString()
                            : QStringLiteral("Keine Details verfügbar"));
    notes_layout->addWidget(notes);
    layout->addWidget(notes_group);

    auto* options_group = new QGroupBox(QStringLiteral("Optionen"));
    auto* options_layout = new QVBoxLayout(options_group);
    for (const QString& text : {QStringLiteral("Update automatisch installieren"),
                                QStringLiteral("Anwendung nach Update neu starten")}) {
        auto* box = new QCheckBox(text);
        box->setChecked(true);
        options_layout->addWidget(box);
    }
    layout->addWidget(options_group);

    // Label and bar share this container so that one show() or hide() covers both. It stays hidden
    // until the update is started.
    m_progress_area = new QWidget;
    m_progress_area->setObjectName(QStringLiteral("progress_area"));
    auto* progress_layout = new QVBoxLayout(m_progress_area);
    progress_layout->setContentsMargins(0, 0, 0, 0);
    progress_label =
        label(QStringLiteral("Update wird heruntergeladen..."), QStringLiteral("progress_label"));
    progress_layout->addWidget(progress_label);
    progress_bar = new QProgressBar;
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_layout->addWidget(progress_bar);
    m_progress_area->hide();
    layout->addWidget(m_progress_area);

    auto* buttons = new QHBoxLayout;
    skip_button = new QPushButton(QStringLiteral("Überspringen"));
    skip_button->setObjectName(QStringLiteral("skip_button"));
    // Push buttons in a QDialog are auto-default, so one with the focus would react to Enter.
    // Switching that off here and for the remind button leaves Enter to the update button, the
    // dialog's default.
    skip_button->setAutoDefault(false);
    connect(skip_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(skip_button);
    remind_button = new QPushButton(QStringLiteral("Später erinnern"));
    remind_button->setObjectName(QStringLiteral("remind_button"));
    remind_button->setAutoDefault(false);
    // Skipping and postponing both end in reject(), so the dialog result cannot tell them apart;
    // this flag does, and run_update_dialog copies it into the outcome.
    connect(remind_button, &QPushButton::clicked, this, [this] {
        m_remind_later = true;
        reject();
    });
    buttons->addWidget(remind_button);
    buttons->addStretch();
    update_button = new QPushButton(QStringLiteral("Jetzt aktualisieren"));
    update_button->setObjectName(QStringLiteral("update_button"));
    update_button->setDefault(true);
    update_button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #4CAF50; color: white; font-weight: bold; border: none; "
        "padding: 8px 16px; border-radius: 4px; }"
        "QPushButton:hover { background-color: #45a049; }"));
    connect(update_button, &QPushButton::clicked, this, &UpdateDialog::_on_update_button);
    buttons->addWidget(update_button);
    layout->addLayout(buttons);

    m_simulation.setInterval(100);
    connect(&m_simulation, &QTimer::timeout, this, &UpdateDialog::_simulate_step);
}

// The button has two roles, chosen by m_completed: the first click starts the update, a click
// after show_completed accepts the dialog. The dialog calls accept() nowhere else, so Accepted
// stands for "Neu starten" after a finished update.
void UpdateDialog::_on_update_button() {
    if (m_completed) {
        accept();
        return;
    }
    m_started = true;
    m_progress_area->show();
    // Stays disabled while the update runs, so that update_started cannot go out twice;
    // show_completed enables it again for its second role.
    update_button->setEnabled(false);
    // run_update_dialog compares this caption with "Überspringen" to find out whether the update
    // was started. Whoever changes one of the texts must change the comparison too.
    skip_button->setText(QStringLiteral("Abbrechen"));
    remind_button->setEnabled(false);
    // The timer starts before the signal goes out. A handler that reports progress at once stops
    // it through set_progress; a start after the signal would set it going again over the real
    // value.
    m_simulation.start();
    emit update_started();
}

void UpdateDialog::_simulate_step() {
    // Each tick of 100 ms adds 2 and the sum is capped at 90, so the bar needs 45 ticks, about 4.5
    // seconds, and then rests until a real value or show_completed moves it.
    m_simulated = std::min(m_simulated + 2, 90);
    progress_bar->setValue(m_simulated);
    if (m_simulated >= 90)
        m_simulation.stop();
}

// The first real report ends the simulation for good, since the timer is started only by the
// update button. The bar may jump back, for example from a simulated 40 to a real 5. QProgressBar
// ignores values outside its range of 0 to 100.
void UpdateDialog::set_progress(int value, const QString& message) {
    m_simulation.stop();
    progress_bar->setValue(value);
    if (!message.isEmpty())
        progress_label->setText(message);
}

// Setting m_completed is what gives the update button its second role. The other button keeps the
// caption "Abbrechen", so the outcome still counts the update as started when the user closes the
// dialog without restarting.
void UpdateDialog::show_completed() {
    m_simulation.stop();
    m_completed = true;
    progress_bar->setValue(100);
    progress_label->setText(QStringLiteral("Update abgeschlossen!"));
    update_button->setText(QStringLiteral("Neu starten"));
    update_button->setEnabled(true);
}

// The bar freezes at its last value and the dialog stays open until the user closes it.
void UpdateDialog::show_failed() {
    m_simulation.stop();
}

// --- UpdateSettingsDialog -----------------------------------------------------------------------

UpdateSettingsDialog::UpdateSettingsDialog(UpdateManager* update_manager, QWidget* parent)
    : QDialog(parent), m_manager(update_manager) {
    setObjectName(QStringLiteral("update_settings_dialog"));
    setWindowTitle(QStringLiteral("Update-Einstellungen"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* header = new QHBoxLayout;
    QLabel* icon =
        label(QStringLiteral("🔄"), QStringLiteral("settings_icon"), QStringLiteral("font-size: 32px;"));
    header->addWidget(icon);
    auto* titles = new QVBoxLayout;
    QLabel* title = label(QStringLiteral("Update-Einstellungen"), QStringLiteral("settings_title"));
    title->setFont(bold_font(14));
    titles->addWidget(title);
    titles->addWidget(label(QStringLiteral("Konfigurieren Sie die automatische Update-Prüfung"),
                            QStringLiteral("settings_subtitle"), QStringLiteral("color: grey;")));
    header->addLayout(titles);
    header->addStretch();
    layout->addLayout(header);
    layout->addWidget(separator());

    // Points to the layout of the group built last; the rows added after each settings_group call
    // land in that group.
    QVBoxLayout* group_layout = nullptr;
    layout->addWidget(
        settings_group(QStringLiteral("🔔 Automatische Prüfung"), QStringLiteral("auto_group"), group_layout));
    auto_check_box = new QCheckBox(QStringLiteral("Automatisch nach Updates suchen"));
    auto_check_box->setObjectName(QStringLiteral("auto_check_box"));
    group_layout->addWidget(auto_check_box);
    auto* interval_row = new QHBoxLayout;
    // The left margin of 24 indents the row below the check box that switches it on and off.
    interval_row->setContentsMargins(24, 0, 0, 0);
    interval_row->addWidget(new QLabel(QStringLiteral("Prüfintervall:")));
    interval_spin = new QSpinBox;
    interval_spin->setObjectName(QStringLiteral("interval_spin"));
    // The upper limit is one week in hours, 7 × 24 = 168, and must agree with the hint shown
    // beside the field.
    interval_spin->setRange(1, 168);
    interval_spin->setSuffix(QStringLiteral(" Stunden"));
    interval_spin->setMinimumWidth(120);
    interval_row->addWidget(interval_spin);
    interval_row->addWidget(label(QStringLiteral("(1h - 1 Woche)"), QStringLiteral("interval_hint"),
                                  QStringLiteral("color: grey; font-size: 11px;")));
    interval_row->addStretch();
    group_layout->addLayout(interval_row);

    layout->addWidget(settings_group(QStringLiteral("⚙️ Update-Optionen"),
                                     QStringLiteral("options_group"), group_layout));
    prerelease_box = new QCheckBox(QStringLiteral("Pre-Release Versionen einbeziehen (Beta, RC)"));
    prerelease_box->setObjectName(QStringLiteral("prerelease_box"));
    prerelease_box->setToolTip(QStringLiteral("Auch Beta- und Release-Candidate-Versionen berücksichtigen"));
    group_layout->addWidget(prerelease_box);
    auto* behavior_row = new QHBoxLayout;
    behavior_row->addWidget(new QLabel(QStringLiteral("Bei neuem Update:")));
    behavior_combo = new QComboBox;
    behavior_combo->setObjectName(QStringLiteral("behavior_combo"));
    // The visible text is also the stored value. After a change of wording, an earlier stored text
    // is no longer found and the first entry is selected instead.
    behavior_combo->addItems(DOWNLOAD_BEHAVIORS);
    behavior_combo->setMinimumWidth(180);
    behavior_row->addWidget(behavior_combo);
    behavior_row->addStretch();
    group_layout->addLayout(behavior_row);

    layout->addWidget(settings_group(QStringLiteral("ℹ️ Versions-Info"), QStringLiteral("version_group"),
                                     group_layout));
    auto* boxes = new QHBoxLayout;
    current_version_label =
        new QLabel(APP_VERSION.isEmpty() ? QStringLiteral("Unbekannt") : QStringLiteral("v") + APP_VERSION);
    current_version_label->setObjectName(QStringLiteral("current_version_value"));
    boxes->addWidget(
        info_box(QStringLiteral("Aktuelle Version"), current_version_label, QStringLiteral("version_box")));
    last_check_label = new QLabel(QStringLiteral("Nie"));
    last_check_label->setObjectName(QStringLiteral("last_check_value"));
    boxes->addWidget(
        info_box(QStringLiteral("Letzte Prüfung"), last_check_label, QStringLiteral("last_check_box")));
    group_layout->addLayout(boxes);
    check_now_button = new QPushButton(QStringLiteral("🔍 Jetzt nach Updates suchen"));
    check_now_button->setObjectName(QStringLiteral("check_now_button"));
    check_now_button->setMinimumHeight(36);
    check_now_button->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #0078D4; color: white; border-radius: 4px; }"
                       "QPushButton:hover { background-color: #1084D9; }"
                       "QPushButton:pressed { background-color: #006CBE; }"));
    connect(check_now_button, &QPushButton::clicked, this, &UpdateSettingsDialog::_check_now);
    group_layout->addWidget(check_now_button);

    layout->addStretch();
    layout->addWidget(separator());
    auto* buttons = new QHBoxLayout;
    cancel_button = new QPushButton(QStringLiteral("Abbrechen"));
    cancel_button->setObjectName(QStringLiteral("cancel_button"));
    cancel_button->setMinimumSize(100, 36);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_button);
    buttons->addStretch();
    save_button = new QPushButton(QStringLiteral("✓ Speichern"));
    save_button->setObjectName(QStringLiteral("save_button"));
    save_button->setMinimumSize(120, 36);
    save_button->setStyleSheet(QStringLiteral("QPushButton { background-color: #22C55E; color: white; }"
                                              "QPushButton:hover { background-color: #16A34A; }"
                                              "QPushButton:pressed { background-color: #15803D; }"));
    connect(save_button, &QPushButton::clicked, this, &UpdateSettingsDialog::_save);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);

    // 520 × 580 unless the contents need more: squeezed below that, the version boxes collapse.
    setMinimumSize(minimumSizeHint().expandedTo(QSize(520, 580)));
    resize(minimumSize());

    // The fields, from the manager and its settings store.
    auto_check_box->setChecked(m_manager->auto_check());
    // The spin box clamps what it is given: a stored interval of 200 appears as 168, and saving
    // then passes 168 to the manager.
    interval_spin->setValue(m_manager->check_interval());
    // Set by hand because the connection below reacts to later changes alone, and
    // setChecked(false) on a box that is already unchecked emits no signal.
    interval_spin->setEnabled(auto_check_box->isChecked());
    connect(auto_check_box, &QCheckBox::toggled, interval_spin, &QSpinBox::setEnabled);
    prerelease_box->setChecked(m_manager->include_prerelease());
    const QSettings store = m_manager->settings();
    const int behavior = behavior_combo->findText(
        store.value(update_settings::DOWNLOAD_BEHAVIOR, DOWNLOAD_BEHAVIORS.first()).toString());
    // findText gives -1 for a text that is not in the list; without the fallback the box would
    // show no selection and saving would store an empty text.
    behavior_combo->setCurrentIndex(behavior < 0 ? 0 : behavior);
    // Three cases: no stored value keeps the "Nie" set above, a value that is not an ISO time
    // shows "Unbekannt", and a readable one is shown in the display format.
    const QVariant last_check = store.value(update_settings::LAST_CHECK);
    if (last_check.isValid()) {
        const QDateTime when = QDateTime::fromString(last_check.toString(), Qt::ISODate);
        last_check_label->setText(when.isValid() ? when.toString(DATE_TIME_FORMAT)
                                                 : QStringLiteral("Unbekannt"));
    }
}

void UpdateSettingsDialog::_check_now() {
    // The check runs in the background; the button waits for its end.
    check_now_button->setEnabled(false);
    // Connected before the check starts, so that an end reported at once is not missed. The
    // single-shot connection goes away after the first signal; otherwise each click would add
    // another handler. With the dialog as context, nothing is called once the dialog is gone.
    connect(
        m_manager, &UpdateManager::check_finished, this,
        [this] {
            check_now_button->setEnabled(true);
            const QDateTime now = QDateTime::currentDateTime();
            // The time is that of the signal's arrival, whatever the check found. It is stored
            // right here, so a later "Abbrechen" in the dialog does not take it back.
            last_check_label->setText(now.toString(DATE_TIME_FORMAT));
            m_manager->settings().setValue(update_settings::LAST_CHECK, now.toString(Qt::ISODate));
        },
        Qt::SingleShotConnection);
    m_manager->check_for_updates(true);
}

// Until this runs, changes to the fields exist in the widgets alone, so cancelling needs no undo.
// The download behaviour is not among the arguments of configure_settings and is therefore written
// straight to the store.
void UpdateSettingsDialog::_save() {
    m_manager->configure_settings(auto_check_box->isChecked(), interval_spin->value(),
                                  prerelease_box->isChecked());
    m_manager->settings().setValue(update_settings::DOWNLOAD_BEHAVIOR, behavior_combo->currentText());
    accept();
}

// --- WidgetUpdatePresenter ----------------------------------------------------------------------

void WidgetUpdatePresenter::information(const QString& title, const QString& text) {
    // The presenter interface hands over no window here, so the message has no parent.
    prompts().information(nullptr, title, text);
}

void WidgetUpdatePresenter::warning(const QString& title, const QString& text) {
    prompts().warning(nullptr, title, text);
}

// Blocks until the dialog is closed. The dialog lives on the stack, and its connections end with
// it, so progress that the manager reports afterwards cannot reach a destroyed object.
UpdateDialogOutcome WidgetUpdatePresenter::run_update_dialog(UpdateManager& manager,
                                                             const QVariantMap& update_info,
                                                             QObject* parent) {
    // The cast gives null when parent is null or not a widget; the dialog then opens without a
    // parent window.
    UpdateDialog dialog(update_info, qobject_cast<QWidget*>(parent));
    // update_info is captured by value, so the handler does not depend on the caller's map.
    QObject::connect(&dialog, &UpdateDialog::update_started, &manager,
                     [&manager, update_info] { manager.start_update(update_info); });
    QObject::connect(&manager, &UpdateManager::update_progress, &dialog,
                     [&dialog](int percent, const QString& text) { dialog.set_progress(percent, text); });
    QObject::connect(&manager, &UpdateManager::update_installed, &dialog, &UpdateDialog::show_completed);
    QObject::connect(&manager, &UpdateManager::update_failed, &dialog, &UpdateDialog::show_failed);
    const int result = exec_dialog(dialog);
    // Skipping before the start leaves all three fields false and "Später erinnern" sets
    // remind_later. Closing a running update gives update_started without accepted, and "Neu
    // starten" gives both.
    UpdateDialogOutcome outcome;
    outcome.accepted = result == QDialog::Accepted;
    outcome.update_started = dialog.skip_button->text() != QStringLiteral("Überspringen");
    outcome.remind_later = dialog.remind_later();
    return outcome;
}

int WidgetUpdatePresenter::exec_dialog(UpdateDialog& dialog) {
    return prompts().run_dialog(dialog);
}

void install_update_presenter() {
    // The static object outlives this call, so the registered pointer remains valid while the
    // application runs; a second call registers the same object again.
    static WidgetUpdatePresenter presenter;
    set_update_presenter(&presenter);
}
