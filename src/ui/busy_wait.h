#pragma once

// A directory operation that the user waits for (connecting, loading the tree) runs in the
// background while the window repaints and stays still: its menus, tool bar and panes are
// disabled, the status bar shows what is going on and offers "Abbrechen".

#include "utils/background_task.h"

#include <QObject>
#include <QString>

#include <functional>

class QEventLoop;
class QLabel;
class QMainWindow;
class QPushButton;

class BusyWait : public QObject {
    Q_OBJECT

public:
    explicit BusyWait(QMainWindow* window);
    ~BusyWait() override;

    // Starts `body` in the background and waits until a call it posts ends the wait with
    // finish(), or the user cancels. True when finished, false when cancelled. A body that
    // throws ends the wait as well; the error is logged and run() returns false.
    bool run(const QString& text, BackgroundTask::Body body);
    bool is_busy() const { return m_loop != nullptr; }

    // For calls posted by the body (they run on the window's thread).
    void set_progress(const QString& text);
    void finish();

public slots:
    void cancel();

private:
    void _set_window_enabled(bool enabled);

    QMainWindow* m_window;
    BackgroundTask* m_task;
    QLabel* m_label;
    QPushButton* m_cancel_button;
    QEventLoop* m_loop = nullptr;
    bool m_finished = false;
};
