#include "ui/busy_wait.h"

#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>

BusyWait::BusyWait(QMainWindow* window)
    : QObject(window), m_window(window), m_task(new BackgroundTask(this)),
      m_label(new QLabel(window->statusBar())),
      m_cancel_button(new QPushButton(QStringLiteral("Abbrechen"), window->statusBar())) {
    m_label->setObjectName(QStringLiteral("busy_text"));
    m_cancel_button->setObjectName(QStringLiteral("busy_cancel"));
    window->statusBar()->addPermanentWidget(m_label);
    window->statusBar()->addPermanentWidget(m_cancel_button);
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
    cancel();
}

bool BusyWait::run(const QString& text, BackgroundTask::Body body) {
    if (m_loop)
        return false;
    QEventLoop loop;
    m_loop = &loop;
    m_finished = false;
    m_label->setText(text);
    m_label->show();
    m_cancel_button->show();
    _set_window_enabled(false);
    m_task->start(std::move(body));
    loop.exec();
    m_loop = nullptr;
    m_label->hide();
    m_cancel_button->hide();
    _set_window_enabled(true);
    return m_finished;
}

void BusyWait::set_progress(const QString& text) {
    m_label->setText(text);
}

void BusyWait::finish() {
    m_finished = true;
    if (m_loop)
        m_loop->quit();
}

void BusyWait::cancel() {
    if (!m_loop)
        return;
    m_task->cancel();
    m_loop->quit();
}

void BusyWait::_set_window_enabled(bool enabled) {
    // Only "Abbrechen" stays usable: nothing else may start while the window waits.
    m_window->menuBar()->setEnabled(enabled);
    for (QToolBar* toolbar : m_window->findChildren<QToolBar*>())
        toolbar->setEnabled(enabled);
    if (QWidget* central = m_window->centralWidget())
        central->setEnabled(enabled);
}
