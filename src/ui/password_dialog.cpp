/*
 * Lets the user type or generate a password, rates it and hands out only its hash. Each change of
 * the password field updates the strength bar and the comparison with the confirmation field; the
 * generator fills both fields and so runs through the same slots. Pressing OK leads to accept,
 * which checks the input step by step and hashes it with the chosen method as the last act before
 * closing. Until then m_result is empty, which is how a caller tells a cancelled dialog from a
 * finished one.
 */
#include "ui/password_dialog.h"

#include "ui/prompts.h"
#include "utils/passwords.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QString ERROR_TITLE = QStringLiteral("Fehler");
const QString GREY_SMALL = QStringLiteral("color: #7f8c8d; font-size: 11px;");

// Which schemes a stock OpenLDAP verifies only with a module loaded; built from the hasher's
// table so that it cannot drift from what is offered.
QString method_tooltip() {
    QStringList lines{QStringLiteral("Diese Verfahren prüft OpenLDAP nur mit einem geladenen Servermodul "
                                     "(moduleload); ohne das Modul schlägt die Anmeldung fehl:")};
    QStringList built_in;
    // Methods that need a module get a line each; the others are gathered in built_in and named
    // together in the last line.
    for (const auto& method : PasswordHasher::METHODS) {
        const QString module = PasswordHasher::server_module_for(method.key);
        if (module.isEmpty())
            built_in << method.key;
        else
            lines << QStringLiteral("• %1 (%2): Modul %3").arg(method.label, method.key, module);
    }
    lines << QStringLiteral("Ohne Modul: %1.").arg(built_in.join(QStringLiteral(", ")));
    return lines.join(QLatin1Char('\n'));
}
} // namespace

PasswordStrengthMeter::PasswordStrengthMeter(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setTextVisible(false);
    setFixedHeight(8);
    // Gives the empty bar its style and colour from the start, after the range has been set.
    set_strength(0);
}

QString PasswordStrengthMeter::color_for(int strength) {
    // Each limit belongs to the higher band: 24 is red, 25 orange, 50 yellow and 75 green. The
    // bands are independent of the limit of 40 in accept, so a score of 45 shows orange but is
    // taken without a question.
    if (strength < 25)
        return QStringLiteral("#e74c3c");
    if (strength < 50)
        return QStringLiteral("#e67e22");
    if (strength < 75)
        return QStringLiteral("#f1c40f");
    return QStringLiteral("#27ae60");
}

void PasswordStrengthMeter::set_strength(int strength) {
    // Expects 0 to 100. QProgressBar ignores a value outside its range, so the bar would keep its
    // old length while the colour below still changed.
    setValue(strength);
    setStyleSheet(
        QStringLiteral("QProgressBar { background-color: #ecf0f1; border: none; border-radius: 4px; }"
                       "QProgressBar::chunk { background-color: %1; border-radius: 4px; }")
            .arg(color_for(strength)));
}

PasswordDialog::PasswordDialog(QWidget* parent, const QString& /*dn*/, Use use) : QDialog(parent) {
    setObjectName(QStringLiteral("password_dialog"));
    setWindowTitle(QStringLiteral("Passwort ändern"));
    setModal(true);
    setMinimumWidth(450);
    _build_ui(use);
}

// Creates the widgets from top to bottom and connects the signals last, so setting the initial
// values does not run any of the slots.
void PasswordDialog::_build_ui(Use use) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    auto* password_group = new QGroupBox(QStringLiteral("Passwort"), this);
    password_group->setObjectName(QStringLiteral("password_group"));
    auto* form = new QFormLayout(password_group);
    m_password = new QLineEdit(password_group);
    m_password->setObjectName(QStringLiteral("password_input"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(QStringLiteral("Neues Passwort eingeben"));
    m_toggle = new QPushButton(QStringLiteral("👁"), password_group);
    m_toggle->setObjectName(QStringLiteral("visibility_button"));
    m_toggle->setCheckable(true);
    m_toggle->setFixedWidth(32);
    m_toggle->setToolTip(QStringLiteral("Passwort anzeigen"));
    auto* password_row = new QHBoxLayout();
    password_row->addWidget(m_password);
    password_row->addWidget(m_toggle);
    form->addRow(QStringLiteral("Neues Passwort:"), password_row);
    m_confirm = new QLineEdit(password_group);
    m_confirm->setObjectName(QStringLiteral("confirm_input"));
    m_confirm->setEchoMode(QLineEdit::Password);
    m_confirm->setPlaceholderText(QStringLiteral("Passwort bestätigen"));
    form->addRow(QStringLiteral("Bestätigen:"), m_confirm);
    m_meter = new PasswordStrengthMeter(password_group);
    m_meter->setObjectName(QStringLiteral("strength_meter"));
    m_strength_label = new QLabel(QStringLiteral("Kein Passwort"), password_group);
    m_strength_label->setObjectName(QStringLiteral("strength_label"));
    m_strength_label->setStyleSheet(GREY_SMALL);
    auto* strength_box = new QVBoxLayout();
    strength_box->addWidget(m_meter);
    strength_box->addWidget(m_strength_label);
    form->addRow(QStringLiteral("Stärke:"), strength_box);
    layout->addWidget(password_group);

    auto* generator_group = new QGroupBox(QStringLiteral("Passwort-Generator"), this);
    generator_group->setObjectName(QStringLiteral("generator_group"));
    auto* generator = new QVBoxLayout(generator_group);
    auto* options = new QHBoxLayout();
    options->addWidget(new QLabel(QStringLiteral("Länge:"), generator_group));
    m_length = new QSpinBox(generator_group);
    m_length->setObjectName(QStringLiteral("length_spin"));
    // Limits generated passwords only; a typed one is measured in accept, where 4 characters are
    // enough.
    m_length->setRange(6, 64);
    m_length->setValue(16);
    options->addWidget(m_length);
    // Adds a ticked box to the options row. It captures the local layout and group by reference,
    // so it must not be kept beyond this function.
    auto make_check = [&](const QString& text, const char* name) {
        auto* box = new QCheckBox(text, generator_group);
        box->setObjectName(QString::fromLatin1(name));
        box->setChecked(true);
        options->addWidget(box);
        return box;
    };
    m_lower = make_check(QStringLiteral("a-z"), "lower_check");
    m_upper = make_check(QStringLiteral("A-Z"), "upper_check");
    m_digits = make_check(QStringLiteral("0-9"), "digits_check");
    m_special = make_check(QStringLiteral("!@#$"), "special_check");
    options->addStretch();
    generator->addLayout(options);
    auto* buttons_row = new QHBoxLayout();
    auto* generate = new QPushButton(QStringLiteral("🎲 Passwort generieren"), generator_group);
    generate->setObjectName(QStringLiteral("generate_button"));
    generate->setMinimumHeight(32);
    m_copy = new QPushButton(QStringLiteral("📋"), generator_group);
    m_copy->setObjectName(QStringLiteral("copy_button"));
    m_copy->setFixedWidth(32);
    m_copy->setToolTip(QStringLiteral("In Zwischenablage kopieren"));
    buttons_row->addWidget(generate);
    buttons_row->addWidget(m_copy);
    generator->addLayout(buttons_row);
    layout->addWidget(generator_group);

    auto* method_row = new QHBoxLayout();
    method_row->addWidget(new QLabel(QStringLiteral("Hash-Methode:"), this));
    m_method = new QComboBox(this);
    m_method->setObjectName(QStringLiteral("method_combo"));
    for (const auto& method : PasswordHasher::METHODS) {
        // The label is what the user sees, the key is what selected_method reads back and the
        // hasher receives. A new entry in METHODS therefore appears here without further changes.
        m_method->addItem(method.label, method.key);
        const QString module = PasswordHasher::server_module_for(method.key);
        if (!module.isEmpty())
            m_method->setItemData(m_method->count() - 1,
                                  QStringLiteral("Braucht auf dem Server das Modul %1.").arg(module),
                                  Qt::ToolTipRole);
    }
    // The first entry of METHODS is the default, so the order of that table matters.
    m_method->setCurrentIndex(0);
    m_method->setToolTip(method_tooltip());
    method_row->addWidget(m_method, 1);
    layout->addLayout(method_row);

    auto* hint = new QLabel(use == Use::SavedWithEntry ? HINT + SAVE_HINT : HINT, this);
    hint->setObjectName(QStringLiteral("hint_label"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #7f8c8d; font-size: 11px; padding: 8px;"));
    layout->addWidget(hint);

    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->setObjectName(QStringLiteral("button_box"));
    layout->addWidget(box);

    connect(m_password, &QLineEdit::textChanged, this, &PasswordDialog::_on_password_changed);
    connect(m_confirm, &QLineEdit::textChanged, this, &PasswordDialog::_check_confirmation);
    connect(m_toggle, &QPushButton::toggled, this, &PasswordDialog::_set_visible);
    connect(generate, &QPushButton::clicked, this, &PasswordDialog::_generate);
    connect(m_copy, &QPushButton::clicked, this, &PasswordDialog::_copy);
    // Goes to the overridden accept, so the OK button cannot close the dialog past the checks.
    connect(box, &QDialogButtonBox::accepted, this, &PasswordDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &PasswordDialog::reject);
}

QString PasswordDialog::selected_method() const {
    return m_method->currentData().toString();
}

void PasswordDialog::_on_password_changed() {
    const auto [score, label] = PasswordGenerator::calculate_strength(m_password->text());
    m_meter->set_strength(score);
    m_strength_label->setText(label);
    // The comparison depends on both fields. Without this call, editing the password after
    // confirming it would leave the border of the confirmation field out of date.
    _check_confirmation();
}

void PasswordDialog::_check_confirmation() {
    // An empty confirmation is not marked, so there is no red border while the user is still
    // typing the first field. accept still refuses it.
    const bool differs = !m_confirm->text().isEmpty() && m_confirm->text() != m_password->text();
    m_confirm->setStyleSheet(differs ? QStringLiteral("border: 1px solid #e74c3c;") : QString());
}

void PasswordDialog::_set_visible(bool visible) {
    // Both fields switch together, so a mismatch can be seen by eye. The button shows the state a
    // click leads away from: the lock while the text is readable.
    const auto mode = visible ? QLineEdit::Normal : QLineEdit::Password;
    m_password->setEchoMode(mode);
    m_confirm->setEchoMode(mode);
    m_toggle->setText(visible ? QStringLiteral("🔒") : QStringLiteral("👁"));
}

void PasswordDialog::_generate() {
    const QString password =
        PasswordGenerator::generate(m_length->value(), m_lower->isChecked(), m_upper->isChecked(),
                                    m_digits->isChecked(), m_special->isChecked());
    // Ticking the button emits toggled, which runs _set_visible and makes both fields readable.
    // Changing the echo mode directly would leave button and fields out of step.
    if (m_password->echoMode() == QLineEdit::Password)
        m_toggle->setChecked(true);
    // Setting the password first rates it and compares it with the old confirmation, which may
    // mark that field for a moment. The next line makes both equal and so removes the mark.
    m_password->setText(password);
    m_confirm->setText(password);
}

void PasswordDialog::_copy() {
    if (m_password->text().isEmpty())
        return;
    // Copied before the tick is looked at, so a second click within the second still puts the
    // current password on the clipboard.
    QApplication::clipboard()->setText(m_password->text());
    // A second click within the second must not make the tick the "previous" text.
    if (m_copy->text() == QStringLiteral("✓"))
        return;
    const QString previous = m_copy->text();
    m_copy->setText(QStringLiteral("✓"));
    // The button is also the timer's context object, so the callback is dropped if the dialog is
    // gone before the second is over.
    QTimer::singleShot(1000, m_copy, [button = QPointer<QPushButton>(m_copy), previous] {
        if (button)
            button->setText(previous);
    });
}

// Each failed check returns without closing, so the user can correct the input. The order goes
// from missing to mismatched to too short to weak, and only the last can be overruled.
void PasswordDialog::accept() {
    const QString password = m_password->text();
    if (password.isEmpty()) {
        prompts().warning(this, ERROR_TITLE, QStringLiteral("Bitte geben Sie ein Passwort ein."));
        return;
    }
    if (password != m_confirm->text()) {
        prompts().warning(this, ERROR_TITLE, QStringLiteral("Die Passwörter stimmen nicht überein."));
        return;
    }
    // Counts code points instead of UTF-16 units. Two emoji fill four QChars, so size() on the
    // string would let them pass, while here they count as 2 and are refused.
    if (password.toUcs4().size() < 4) {
        prompts().warning(this, ERROR_TITLE,
                          QStringLiteral("Das Passwort muss mindestens 4 Zeichen lang sein."));
        return;
    }
    // A score of 39 asks, 40 does not. Anything but an explicit Yes returns to the dialog.
    if (PasswordGenerator::calculate_strength(password).first < 40 &&
        prompts().question(this, QStringLiteral("Schwaches Passwort"),
                           QStringLiteral("Das Passwort ist relativ schwach. Trotzdem verwenden?"),
                           QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // Set before the base class closes the dialog, because that emits the signals on which a
    // caller may read get_password().
    m_result = PasswordHasher::hash_password(password, selected_method());
    QDialog::accept();
}
