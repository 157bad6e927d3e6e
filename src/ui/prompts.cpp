#include "ui/prompts.h"

#include <QDialog>
#include <QFileDialog>
#include <QIcon>
#include <QInputDialog>
#include <QLabel>

namespace {
// Not owned; null means that no override is active and default_prompts() is used.
Prompts* g_prompts = nullptr;

// Built on first use, so it does not depend on the initialisation order of other globals.
Prompts& default_prompts() {
    static QtPrompts instance;
    return instance;
}
} // namespace

// The pointer is read on each call, so a reference kept from an earlier call does not follow a
// later override.
Prompts& prompts() {
    return g_prompts ? *g_prompts : default_prompts();
}

// The replacement is only referenced and must outlive this object. Overrides nest: after null, A,
// B, destroying B brings back A and destroying A brings back null. They must end in reverse order
// of creation, otherwise an old pointer is put back.
PromptsOverride::PromptsOverride(Prompts& replacement) : m_previous(g_prompts) {
    g_prompts = &replacement;
}

PromptsOverride::~PromptsOverride() {
    g_prompts = m_previous;
}

// --- Qt's dialogs ---------------------------------------------------------------------------

namespace {
// A message box whose text is shown exactly as given: DNs and server messages may hold "<b>" or
// "<img src=...>", which Qt's automatic format would render as markup.
QMessageBox::StandardButton plain_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                          const QString& text, QMessageBox::StandardButtons buttons,
                                          QMessageBox::StandardButton default_button) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    // A result of -1 becomes Cancel even if the box offered no such button, so callers should test
    // for the button that means consent rather than for No.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    // Closing the box with Escape counts as its escape button; with Yes and No offered that is No.
    return box.standardButton(box.clickedButton());
}

// An input dialog whose label is plain text (QInputDialog has no setting for it).
void make_label_plain(QInputDialog& dialog, const QString& label) {
    // The text is set first because that creates the label; a search before it would find nothing
    // to switch to plain text.
    dialog.setLabelText(label);
    for (QLabel* child : dialog.findChildren<QLabel*>())
        child->setTextFormat(Qt::PlainText);
}
} // namespace

// The four message methods share plain_message() and differ only in the icon.
QMessageBox::StandardButton QtPrompts::information(QWidget* parent, const QString& title, const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton default_button) {
    return plain_message(parent, QMessageBox::Information, title, text, buttons, default_button);
}

QMessageBox::StandardButton QtPrompts::warning(QWidget* parent, const QString& title, const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton default_button) {
    return plain_message(parent, QMessageBox::Warning, title, text, buttons, default_button);
}

QMessageBox::StandardButton QtPrompts::critical(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton default_button) {
    return plain_message(parent, QMessageBox::Critical, title, text, buttons, default_button);
}

QMessageBox::StandardButton QtPrompts::question(QWidget* parent, const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton default_button) {
    return plain_message(parent, QMessageBox::Question, title, text, buttons, default_button);
}

void QtPrompts::about(QWidget* parent, const QString& title, const QString& rich_text) {
    // The one box with markup: the program's own text, never a value from the directory.
    QMessageBox box(QMessageBox::Information, title, rich_text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::RichText);
    // Without a window icon the box keeps the standard information symbol.
    const QIcon icon = box.windowIcon();
    if (!icon.isNull())
        box.setIconPixmap(icon.pixmap(64, 64));
    box.exec();
}

std::optional<QString> QtPrompts::get_text(QWidget* parent, const QString& title, const QString& label,
                                           QLineEdit::EchoMode echo_mode, const QString& text) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    make_label_plain(dialog, label);
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(echo_mode);
    dialog.setTextValue(text);
    // Confirming an empty field yields an empty string, which callers can tell apart from the
    // missing value of a cancel.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.textValue();
}

std::optional<QString> QtPrompts::get_item(QWidget* parent, const QString& title, const QString& label,
                                           const QStringList& items, int current, bool editable) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    make_label_plain(dialog, label);
    dialog.setComboBoxItems(items);
    // An index outside the list is ignored instead of being passed to at(): with three items, 3 or
    // -1 sets no initial text.
    if (current >= 0 && current < items.size())
        dialog.setTextValue(items.at(current));
    dialog.setComboBoxEditable(editable);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The text comes back, not the index, so equal items cannot be told apart; with editable set
    // it may be a text outside the list.
    return dialog.textValue();
}

QString QtPrompts::get_open_file(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString QtPrompts::get_save_file(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, dir, filter);
}

QString QtPrompts::get_existing_directory(QWidget* parent, const QString& title, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, title, dir);
}

int QtPrompts::run_dialog(QDialog& dialog) {
    return dialog.exec();
}

// --- Scripted answers -------------------------------------------------------------------------

ScriptedPrompts& ScriptedPrompts::answer(QMessageBox::StandardButton button,
                                         std::function<void()> meanwhile) {
    answers.push_back(Answer{button, std::nullopt, std::move(meanwhile)});
    return *this;
}

// Passing no value scripts a deliberate cancel, which does not raise `unanswered`. A message box
// that takes this entry returns NoButton.
ScriptedPrompts& ScriptedPrompts::answer_text(const std::optional<QString>& text) {
    answers.push_back(Answer{QMessageBox::NoButton, text});
    return *this;
}

ScriptedPrompts& ScriptedPrompts::answer_dialog(DialogHandler handler) {
    dialog_handlers.push_back(std::move(handler));
    return *this;
}

QMessageBox::StandardButton ScriptedPrompts::_message(const QString& kind, const QString& title,
                                                      const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton default_button) {
    calls.append(Call{kind, title, text, {}, {}, default_button});
    // A question is excluded from this shortcut: even with only OK it uses up an answer.
    if (kind != QLatin1String("question") && buttons == QMessageBox::Ok)
        return QMessageBox::Ok;
    if (!answers.empty()) {
        // Copied and removed before `meanwhile` runs, so a prompt opened inside that callback
        // takes the following answer and not this one again.
        const Answer next = answers.front();
        answers.pop_front();
        if (next.meanwhile)
            next.meanwhile();
        return next.button;
    }
    ++unanswered;
    if (default_button != QMessageBox::NoButton)
        return default_button;
    // The order decides when several fit: Yes, No and Cancel give Cancel, Yes and No give No. If
    // none is offered the result is NoButton.
    for (const auto cancel : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Abort, QMessageBox::Close})
        if (buttons.testFlag(cancel))
            return cancel;
    return QMessageBox::NoButton;
}

std::optional<QString> ScriptedPrompts::_text_answer(const QString& kind, const QString& title,
                                                     const QString& text, const QStringList& items) {
    calls.append(Call{kind, title, text, items});
    if (answers.empty()) {
        ++unanswered;
        return std::nullopt;
    }
    // Only the text is used, so a button answer taken here reads as a cancel.
    const Answer next = answers.front();
    answers.pop_front();
    return next.text;
}

QMessageBox::StandardButton ScriptedPrompts::information(QWidget*, const QString& title, const QString& text,
                                                         QMessageBox::StandardButtons buttons,
                                                         QMessageBox::StandardButton default_button) {
    return _message(QStringLiteral("information"), title, text, buttons, default_button);
}

QMessageBox::StandardButton ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text,
                                                     QMessageBox::StandardButtons buttons,
                                                     QMessageBox::StandardButton default_button) {
    return _message(QStringLiteral("warning"), title, text, buttons, default_button);
}

QMessageBox::StandardButton ScriptedPrompts::critical(QWidget*, const QString& title, const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton default_button) {
    return _message(QStringLiteral("critical"), title, text, buttons, default_button);
}

QMessageBox::StandardButton ScriptedPrompts::question(QWidget*, const QString& title, const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton default_button) {
    return _message(QStringLiteral("question"), title, text, buttons, default_button);
}

void ScriptedPrompts::about(QWidget*, const QString& title, const QString& text) {
    calls.append(Call{QStringLiteral("about"), title, text, {}});
}

std::optional<QString> ScriptedPrompts::get_text(QWidget*, const QString& title, const QString& label,
                                                 QLineEdit::EchoMode, const QString& text) {
    const std::optional<QString> answer = _text_answer(QStringLiteral("get_text"), title, label);
    // _text_answer() appends its record even when the queue is empty, so the last call is this
    // one.
    calls.last().initial = text;
    return answer;
}

// The scripted text is returned without checking it against the items.
std::optional<QString> ScriptedPrompts::get_item(QWidget*, const QString& title, const QString& label,
                                                 const QStringList& items, int, bool) {
    return _text_answer(QStringLiteral("get_item"), title, label, items);
}

// The start directory is recorded as the call's text; the filter is dropped. A cancel becomes an
// empty path.
QString ScriptedPrompts::get_open_file(QWidget*, const QString& title, const QString& dir, const QString&) {
    return _text_answer(QStringLiteral("get_open_file"), title, dir).value_or(QString());
}

QString ScriptedPrompts::get_save_file(QWidget*, const QString& title, const QString& dir, const QString&) {
    return _text_answer(QStringLiteral("get_save_file"), title, dir).value_or(QString());
}

QString ScriptedPrompts::get_existing_directory(QWidget*, const QString& title, const QString& dir) {
    return _text_answer(QStringLiteral("get_existing_directory"), title, dir).value_or(QString());
}

int ScriptedPrompts::run_dialog(QDialog& dialog) {
    calls.append(Call{QStringLiteral("dialog"), dialog.windowTitle(), dialog.objectName(), {}});
    if (dialog_handlers.empty()) {
        ++unanswered;
        dialog.reject();
        return QDialog::Rejected;
    }
    // Taken off the queue before it runs, so a dialog opened by the handler gets the next one.
    const DialogHandler handler = std::move(dialog_handlers.front());
    dialog_handlers.pop_front();
    // Shown without exec(), so no nested event loop blocks the test and the handler runs straight
    // away.
    dialog.show();
    handler(dialog);
    // Accepting or rejecting hides the dialog, so one still visible was left open by the handler.
    if (dialog.isVisible())
        dialog.reject();
    return dialog.result();
}
