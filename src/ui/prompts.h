#pragma once

// The one seam for modal questions, message boxes, text input and file dialogs. Windows and
// dialogs never call QMessageBox/QInputDialog/QFileDialog directly but go through prompts(), so
// that tests can install ScriptedPrompts, which records what was shown and answers from a queue.
//
// Every text given to a message box or as an input label is shown as plain text, exactly as
// given: DNs and server messages may contain "<b>" or "<img src=...>". about() is the one entry
// whose text is rich text (the program's own "Über" box); never put directory data into it.

#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

class Prompts {
public:
    virtual ~Prompts() = default;

    virtual QMessageBox::StandardButton
    information(QWidget* parent, const QString& title, const QString& text,
                QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;
    virtual QMessageBox::StandardButton
    warning(QWidget* parent, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
            QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;
    virtual QMessageBox::StandardButton
    critical(QWidget* parent, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons = QMessageBox::Ok,
             QMessageBox::StandardButton default_button = QMessageBox::NoButton) = 0;
    // One rule for every question: the default answer is "Nein" unless the caller names another,
    // so that Enter never deletes, removes or overwrites anything.
    virtual QMessageBox::StandardButton
    question(QWidget* parent, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
             QMessageBox::StandardButton default_button = QMessageBox::No) = 0;
    // Rich text: only for the program's own "Über" box.
    virtual void about(QWidget* parent, const QString& title, const QString& rich_text) = 0;

    // No value when the user cancelled.
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                            QLineEdit::EchoMode echo_mode = QLineEdit::Normal,
                                            const QString& text = {}) = 0;
    virtual std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                            const QStringList& items, int current = 0,
                                            bool editable = false) = 0;

    // An empty path means the user cancelled.
    virtual QString get_open_file(QWidget* parent, const QString& title, const QString& dir = {},
                                  const QString& filter = {}) = 0;
    virtual QString get_save_file(QWidget* parent, const QString& title, const QString& dir = {},
                                  const QString& filter = {}) = 0;
    virtual QString get_existing_directory(QWidget* parent, const QString& title,
                                           const QString& dir = {}) = 0;

    // Every modal dialog of the program opens here; the result is that of QDialog::exec().
    virtual int run_dialog(QDialog& dialog) = 0;
};

// Shows Qt's standard dialogs.
class QtPrompts final : public Prompts {
public:
    QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    void about(QWidget* parent, const QString& title, const QString& rich_text) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    QLineEdit::EchoMode echo_mode, const QString& text) override;
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                    const QStringList& items, int current, bool editable) override;
    QString get_open_file(QWidget* parent, const QString& title, const QString& dir,
                          const QString& filter) override;
    QString get_save_file(QWidget* parent, const QString& title, const QString& dir,
                          const QString& filter) override;
    QString get_existing_directory(QWidget* parent, const QString& title, const QString& dir) override;
    int run_dialog(QDialog& dialog) override;
};

// The prompts in force for this process (QtPrompts unless a test installed others).
Prompts& prompts();

// Installs other prompts for its lifetime and puts the previous ones back afterwards.
class PromptsOverride {
public:
    explicit PromptsOverride(Prompts& replacement);
    ~PromptsOverride();
    PromptsOverride(const PromptsOverride&) = delete;
    PromptsOverride& operator=(const PromptsOverride&) = delete;

private:
    Prompts* m_previous;
};

// Records every prompt and answers from a queue, for tests.
//
// Message boxes offering only "OK" take no answer from the queue and return Ok. Every other
// prompt takes the next answer: a button for questions and message boxes with a choice, a text
// (or none = cancelled) for text, item and file prompts. With the queue empty a prompt counts
// as unanswered and gets the cancel answer: the default button or No/Cancel, no text, no path.
// Dialogs are shown and handed to the next handler of their own queue, which fills fields and
// presses buttons as a user would; a dialog still open afterwards is rejected. Without a handler
// the dialog counts as unanswered and is rejected.
class ScriptedPrompts final : public Prompts {
public:
    struct Call {
        QString kind; // "information", "warning", "critical", "question", "about", "get_text",
                      // "get_item", "get_open_file", "get_save_file", "get_existing_directory",
                      // "dialog" (title: the window title, text: the object name)
        QString title;
        QString text; // message text, or the label / directory of an input prompt
        QStringList items;
        QString initial = {}; // the text a get_text prompt was prefilled with
        QMessageBox::StandardButton default_button = QMessageBox::NoButton; // of a question
    };
    struct Answer {
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        std::optional<QString> text;
        // Runs as the answer is given: what changes in the world while the user reads the prompt.
        std::function<void()> meanwhile = {};
    };

    ScriptedPrompts& answer(QMessageBox::StandardButton button, std::function<void()> meanwhile = {});
    ScriptedPrompts& answer_text(const std::optional<QString>& text);
    using DialogHandler = std::function<void(QDialog& dialog)>;
    ScriptedPrompts& answer_dialog(DialogHandler handler);

    QList<Call> calls;
    int unanswered = 0;
    std::deque<Answer> answers;
    std::deque<DialogHandler> dialog_handlers;

    QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override;
    void about(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    QLineEdit::EchoMode echo_mode, const QString& text) override;
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                    const QStringList& items, int current, bool editable) override;
    QString get_open_file(QWidget* parent, const QString& title, const QString& dir,
                          const QString& filter) override;
    QString get_save_file(QWidget* parent, const QString& title, const QString& dir,
                          const QString& filter) override;
    QString get_existing_directory(QWidget* parent, const QString& title, const QString& dir) override;
    int run_dialog(QDialog& dialog) override;

private:
    QMessageBox::StandardButton _message(const QString& kind, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button);
    std::optional<QString> _text_answer(const QString& kind, const QString& title, const QString& text,
                                        const QStringList& items = {});
};
