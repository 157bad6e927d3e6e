#pragma once

// A directory operation that the user waits for (connecting, loading the tree, saving, deleting,
// importing ...) runs in the background while the window repaints and stays still: its menus,
// tool bar and panes are disabled, a line shows what is going on and offers "Abbrechen". In the
// main window that line sits in the status bar; in a dialog at the bottom of the dialog.

#include "utils/background_task.h"

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

class QDialog;
class QEventLoop;
class QLabel;
class QMainWindow;
class QPushButton;
class QWidget;

class BusyWait : public QObject {
    Q_OBJECT

public:
    explicit BusyWait(QMainWindow* window);
    // The line goes below the dialog's content; the dialog must have its layout already.
    explicit BusyWait(QDialog* dialog);
    ~BusyWait() override;

    // What "Abbrechen" does: leave the job at once (whatever it still does is dropped), or ask it
    // to stop between its steps and wait for what it posts then (a long import that reports how
    // far it came).
    enum class Cancel { Abandon, BetweenSteps };

    // Starts `body` in the background and waits until a call it posts ends the wait with
    // finish(), or the user cancels. True when finished, false when cancelled. A body that
    // throws ends the wait as well; the error is logged and run() returns false.
    bool run(const QString& text, BackgroundTask::Body body, Cancel cancel = Cancel::Abandon);
    bool is_busy() const { return m_loop != nullptr; }

    // Runs `body(job)` in the background while the window waits and hands back what it returned;
    // nothing when the user cancelled. What the body throws is thrown here, on the window's thread.
    template <typename Body> auto call(const QString& text, Body body, Cancel cancel = Cancel::Abandon);

    // For calls posted by the body (they run on the window's thread).
    void set_progress(const QString& text);
    void finish();
    // From the body: shows the text as the progress, unless the wait has ended meanwhile.
    void report(const BackgroundTask::Job& job, const QString& text);

public slots:
    void cancel();

private:
    BusyWait(QWidget* window, QWidget* bar_parent);
    void _set_window_enabled(bool enabled);

    QWidget* m_window;
    // The status bar, or in a dialog the line below its content, shown while waiting.
    QWidget* m_bar;
    bool m_in_dialog;
    BackgroundTask* m_task;
    QLabel* m_label;
    QPushButton* m_cancel_button;
    QEventLoop* m_loop = nullptr;
    bool m_finished = false;
    Cancel m_cancel = Cancel::Abandon;
    bool m_stopping = false;
};

template <typename Body> auto BusyWait::call(const QString& text, Body body, Cancel cancel) {
    using Result = std::invoke_result_t<Body&, const BackgroundTask::Job&>;
    std::optional<Result> result;
    std::exception_ptr failure;
    // The references to this frame are safe: posts reach it only while run() waits for this run.
    const bool finished = run(
        text,
        [this, &result, &failure, body = std::move(body)](const BackgroundTask::Job& job) {
            std::optional<Result> value;
            std::exception_ptr error;
            try {
                value.emplace(body(job));
            } catch (...) {
                error = std::current_exception();
            }
            job.post([this, &result, &failure, value = std::move(value), error] {
                result = value;
                failure = error;
                finish();
            });
        },
        cancel);
    if (!finished)
        return std::optional<Result>();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}
