#include "config.h"
#include "ui/application.h"
#include "utils/json_file.h"

#include "support/test_env.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QProcess>
#include <QPushButton>

#include <nlohmann/json.hpp>

#include <csignal>

#include <sys/stat.h>

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    // The built program, started as a user would start it for the first time: empty home
    // directory, no reachable credential store, no display.
    void first_start_without_credential_store() {
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvia-no-bus");
        environment.remove("XDG_CONFIG_HOME");

        // The automatic update check at start runs, against a loopback port where nobody listens.
        write_file(home.filePath(".config/Tallgrove/Quorvia.conf"),
                   "[updates]\nweb_server=https://127.0.0.1:1\ngithub_server=https://127.0.0.1:1\n");

        QProcess quorvia;
        quorvia.setProcessEnvironment(environment);
        quorvia.setProgram(QStringLiteral(QUORVIA_EXECUTABLE));
        quorvia.start();
        QVERIFY2(quorvia.waitForStarted(), qPrintable(quorvia.errorString()));

        const QString config_file = home.filePath(".quorvia/config.json");
        const QString settings_file = home.filePath(".config/quorvia/settings.json");
        QByteArray log;
        // The main window logs these while it is built, after start-up wrote both files; the
        // icon line comes last.
        const QByteArray window_built =
            " - ui.main_window - INFO - Application icon set from :/resources/quorvia-icon.png";
        QTRY_VERIFY_WITH_TIMEOUT((log += quorvia.readAllStandardError(), log.contains(window_built)) ||
                                     quorvia.state() != QProcess::Running,
                                 30000);
        QCOMPARE(quorvia.state(), QProcess::Running);
        QVERIFY(QFile::exists(config_file));
        QVERIFY(QFile::exists(settings_file));

        QCOMPARE(read_file(config_file), json_file::serialize(Config::defaults(), 4));
        QCOMPARE(read_file(settings_file), QByteArray("{\n  \"theme\": \"light\"\n}"));

        const QRegularExpression format(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Za-z0-9_.]+ - (INFO|WARNING|ERROR) - .+$)");
        const QStringList lines = QString::fromUtf8(log).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        for (const QString& line : lines)
            QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        QVERIFY(
            log.contains(" - config - INFO - Neue Konfigurationsdatei erstellt: " + config_file.toUtf8()));
        QVERIFY(log.contains(" - ui.theme_manager - INFO - Theme gewechselt zu: light"));
        QVERIFY(log.contains(
            " - ui.main_window - INFO - Application icon set from :/resources/quorvia-icon.png"));

        // SIGPIPE is ignored from start-up on, before any connection exists: a server closing a
        // connection cannot end the program (bit 13 of the kernel's mask of ignored signals).
        const QByteArray status = read_file(QStringLiteral("/proc/%1/status").arg(quorvia.processId()));
        const QRegularExpressionMatch ignored = QRegularExpression(QStringLiteral("^SigIgn:\\s*([0-9a-f]+)$"),
                                                                   QRegularExpression::MultilineOption)
                                                    .match(QString::fromLatin1(status));
        QVERIFY2(ignored.hasMatch(), status.constData());
        QVERIFY2(ignored.captured(1).toULongLong(nullptr, 16) & (1ULL << (SIGPIPE - 1)),
                 qPrintable(ignored.captured(0)));

        // The files it wrote are the user's alone.
        const auto mode = [](const QString& path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        QCOMPARE(mode(home.filePath(".quorvia")), 0700);
        QCOMPARE(mode(home.filePath(".config/quorvia")), 0700);
        QCOMPARE(mode(config_file), 0600);
        QCOMPARE(mode(settings_file), 0600);

        // Still running a moment later: the event loop is up and nothing waits on the missing bus.
        QTest::qWait(300);
        QCOMPARE(quorvia.state(), QProcess::Running);
        quorvia.terminate();
        QVERIFY(quorvia.waitForFinished(10000));
        QCOMPARE(read_file(config_file), json_file::serialize(Config::defaults(), 4));
    }

    void qt_standard_buttons_read_german() {
        QVERIFY(install_qt_translation(*qApp));
        QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
        QCOMPARE(box.button(QDialogButtonBox::Yes)->text(), QStringLiteral("&Ja"));
        QCOMPARE(box.button(QDialogButtonBox::No)->text(), QStringLiteral("&Nein"));
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
