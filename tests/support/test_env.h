#pragma once

// Shared helpers for the Qt Test executables.

#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// True when the tests run in CI, where a missing real component is a failure, not a skip.
bool running_in_ci();

// A test that needs a real component (directory server, credential store, mail server) fails
// under CI=true when it is missing and skips loudly elsewhere.
#define QUORVIA_REQUIRE_COMPONENT(available, what)                                                           \
    do {                                                                                                     \
        if (!(available)) {                                                                                  \
            const QByteArray quorvia_msg = QByteArray("real component missing: ") + QByteArray(what);        \
            if (running_in_ci())                                                                             \
                QFAIL(quorvia_msg.constData());                                                              \
            qWarning("%s -- SKIPPING (set CI=true to make this a failure)", quorvia_msg.constData());        \
            QSKIP(quorvia_msg.constData());                                                                  \
        }                                                                                                    \
    } while (false)

// Points HOME at a fresh empty directory for its lifetime.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.filePath(relative); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old_home;
};

// Turns the automatic update check off in the Qt settings store, so that a MainWindow built by a
// test asks no update server.
void disable_automatic_update_checks();

// Whether a credential store answers (a write, read and delete round trip).
bool credential_store_available();

QByteArray read_file(const QString& path);
void write_file(const QString& path, const QByteArray& data);
