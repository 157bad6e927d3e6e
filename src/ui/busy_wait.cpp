/*
 * Keeps a window waiting in a nested event loop while a job runs in the background, so that it
 * still repaints but only its cancel button can be used. run() shows the line, disables the rest,
 * starts the task and stays in the loop until finish(), an abandoning cancel() or the task's
 * finished signal quits it; only finish() makes it return true. m_loop doubles as the busy flag
 * and is null whenever no wait is on.
 */
#include "ui/busy_wait.h"

#include <QBoxLayout>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>

BusyWait::BusyWait(QMainWindow* window) : BusyWait(window, window->statusBar()) {
    window->statusBar()->addPermanentWidget(m_label);
    window->statusBar()->addPermanentWidget(m_cancel_button);
}

BusyWait::BusyWait(QDialog* dialog) : BusyWait(dialog, new QWidget(dialog)) {
    m_bar->setObjectName(QStringLiteral("busy_bar"));
    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label, 1);
    row->addWidget(m_cancel_button);
    // The layout is looked up once, here, so one set on the dialog later would not receive the
    // bar.
    if (auto* layout = qobject_cast<QBoxLayout*>(dialog->layout()))
        layout->addWidget(m_bar);
    m_bar->hide();
}

BusyWait::BusyWait(QWidget* window, QWidget* bar_parent)
    : QObject(window), m_window(window), m_bar(bar_parent), m_in_dialog(qobject_cast<QDialog*>(window)),
      m_task(new BackgroundTask(this, BackgroundTask::Stopping::LetRunOut)), m_label(new QLabel(bar_parent)),
      m_cancel_button(new QPushButton(QStringLiteral("Abbrechen"), bar_parent)) {
    m_label->setObjectName(QStringLiteral("busy_text"));
    m_cancel_button->setObjectName(QStringLiteral("busy_cancel"));
    m_label->hide();
    m_cancel_button->hide();
    connect(m_cancel_button, &QPushButton::clicked, this, &BusyWait::cancel);
    // A job that threw ends the wait too.
    connect(m_task, &BackgroundTask::finished, this, [this] {
        if (m_loop)
            m_loop->quit();
    });
}

BusyWait::~BusyWait() {
    // Going away: nothing is waited for any more.
    m_cancel = Cancel::Abandon;
    cancel();
}

bool BusyWait::run(const QString& text, BackgroundTask::Body body, Cancel cancel) {
    if (m_loop)
        return false;
    QEventLoop loop;
    m_loop = &loop;
    m_finished = false;
    m_cancel = cancel;
    m_stopping = false;
    m_cancel_button->setEnabled(true);
    m_label->setText(text);
    m_label->show();
    m_cancel_button->show();
    if (m_in_dialog)
        m_bar->show();
    _set_window_enabled(false);
    m_task->start(std::move(body));
    // The window may go while waiting (closed with its parent): nothing of it is touched then.
    const QPointer<QWidget> window = m_window;
    loop.exec();
    // This object is a child of the window and its destructor quits the loop, so a vanished window
    // means the members are gone too; not even m_loop may be reset.
    if (!window)
        return false;
    m_loop = nullptr;
    m_label->hide();
    m_cancel_button->hide();
    if (m_in_dialog)
        m_bar->hide();
    _set_window_enabled(true);
    return m_finished;
}

void BusyWait::set_progress(const QString& text) {
    // Once asked to stop, the line says so until the job has stopped.
    if (!m_stopping)
        m_label->setText(text);
}

void BusyWait::report(const BackgroundTask::Job& job, const QString& text) {
    job.post([this, text] { set_progress(text); });
}

void BusyWait::finish() {
    m_finished = true;
    if (m_loop)
        m_loop->quit();
}

void BusyWait::cancel() {
    if (!m_loop)
        return;
    // The loop keeps running here: the job may still post its partial result and call finish(), in
    // which case run() returns true despite the cancel.
    if (m_cancel == Cancel::BetweenSteps) {
        m_task->request_stop();
        m_stopping = true;
        m_cancel_button->setEnabled(false);
        m_label->setText(QStringLiteral("Wird nach dem laufenden Schritt angehalten..."));
        return;
    }
    m_task->cancel();
    m_loop->quit();
}

void BusyWait::_set_window_enabled(bool enabled) {
    // Only "Abbrechen" stays usable: nothing else may start while the window waits.
    if (!m_in_dialog) {
        // The cast holds because only the QMainWindow constructor leaves m_in_dialog false.
        auto* main_window = static_cast<QMainWindow*>(m_window);
        main_window->menuBar()->setEnabled(enabled);
        for (QToolBar* toolbar : main_window->findChildren<QToolBar*>())
            toolbar->setEnabled(enabled);
        if (QWidget* central = main_window->centralWidget())
            central->setEnabled(enabled);
        return;
    }
    // Direct children are enough, since Qt disables their descendants with them. The bar is spared
    // for its cancel button, and child windows keep their own state.
    for (QWidget* child : m_window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child != m_bar && !child->isWindow())
            child->setEnabled(enabled);
}
