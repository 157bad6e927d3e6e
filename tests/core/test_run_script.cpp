// scripts/run.sh as a newcomer runs it, in a copy of the project whose tools are stand-ins: it
// asks the build system for the program and the demo-profile tool only (the tests belong to
// scripts/test.sh), and the program's INFO log goes to ~/.quorvia/quorvia.log while its
// warnings and errors also reach the terminal.

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString PROJECT = QStringLiteral(QUORVIA_TEST_SUPPORT_DIR "/../..");

void write_script(const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).path());
    write_file(path, "#!/usr/bin/env bash\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A program that logs as Quorvia does, one record over two lines among them, and ends with 3.
const QByteArray PROGRAM =
    "echo \"2026-01-25 14:30:00,001 - config - INFO - Konfiguration geladen aus $HOME/.quorvia/config.json\" "
    ">&2\n"
    "echo \"2026-01-25 14:30:00,002 - ui.theme_manager - INFO - Theme gewechselt zu: light\" >&2\n"
    "echo \"2026-01-25 14:30:01,003 - ldap.client - WARNING - Verbindungs-Timeout (Versuch 1/3)\" >&2\n"
    "echo \"2026-01-25 14:30:02,004 - ldap.client - ERROR - Verbindung fehlgeschlagen.\" >&2\n"
    "echo \"Bitte überprüfen Sie die Server-Adresse.\" >&2\n"
    "echo \"2026-01-25 14:30:03,005 - ui.main_window - INFO - Verbunden mit ldap://demo\" >&2\n"
    "exit 3\n";

} // namespace

class TestRunScript : public QObject {
    Q_OBJECT

private slots:
    void builds_the_program_only_and_keeps_info_off_the_terminal() {
        QTemporaryDir tree;
        QTemporaryDir home;
        QVERIFY(QDir().mkpath(tree.filePath("scripts")));
        QVERIFY(QFile::copy(PROJECT + QStringLiteral("/scripts/run.sh"), tree.filePath("scripts/run.sh")));
        const QString calls = tree.filePath("calls.log");
        // Stand-ins for the installer, the demo directory, cmake and the built programs.
        write_script(tree.filePath("scripts/install-deps.sh"), "exit 0\n");
        write_script(tree.filePath("scripts/demo-directory.sh"),
                     "echo \"demo $*\" >>\"" + calls.toUtf8() +
                         "\"\n"
                         "if [ \"$1\" = settings ]; then echo /tmp/demo.conf; fi\n");
        write_script(tree.filePath("bin/cmake"), "echo \"cmake $*\" >>\"" + calls.toUtf8() + "\"\n");
        write_script(tree.filePath("build/quorvia"), PROGRAM);
        write_script(tree.filePath("build/quorvia-demo-profile"),
                     "echo \"2026-01-25 14:29:59,000 - utils.connection_manager - INFO - Profil Demo "
                     "gespeichert\" >&2\n");

        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", tree.filePath("bin") + ":" + environment.value("PATH"));
        environment.insert("HOME", home.path());
        environment.insert("DISPLAY", ":99");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        environment.remove("BUILD_DIR");
        run.setProcessEnvironment(environment);
        run.start("bash", {tree.filePath("scripts/run.sh")});
        QVERIFY(run.waitForFinished(60000));
        const QString terminal = QString::fromUtf8(run.readAllStandardError());
        QCOMPARE(run.exitCode(), 3); // the program's own exit status

        const QStringList cmake =
            QString::fromUtf8(read_file(calls)).split('\n').filter(QRegularExpression("^cmake "));
        QCOMPARE(cmake.size(), 2);
        QVERIFY2(cmake[0].startsWith("cmake -S . -B build "), qPrintable(cmake[0]));
        QVERIFY2(QRegularExpression("^cmake --build build --target quorvia quorvia-demo-profile -j\\d+$")
                     .match(cmake[1])
                     .hasMatch(),
                 qPrintable(cmake[1]));

        const QString log = QString::fromUtf8(read_file(home.path() + "/.quorvia/quorvia.log"));
        for (const QString& line :
             {QStringLiteral("Profil Demo gespeichert"), QStringLiteral("Konfiguration geladen"),
              QStringLiteral("Verbindungs-Timeout"),
              QStringLiteral("Verbindung fehlgeschlagen.\nBitte überprüfen"),
              QStringLiteral("Verbunden mit ldap://demo")})
            QVERIFY2(log.contains(line), qPrintable(line));
        QCOMPARE(QFileInfo(home.path() + "/.quorvia/quorvia.log").permissions() & 0x0077,
                 QFile::Permissions());
        // Warnings and errors, with their continuation, reach the terminal; INFO does not.
        QVERIFY2(terminal.contains("WARNING - Verbindungs-Timeout (Versuch 1/3)"), qPrintable(terminal));
        QVERIFY(terminal.contains(
            "ERROR - Verbindung fehlgeschlagen.\nBitte überprüfen Sie die Server-Adresse."));
        QVERIFY2(!terminal.contains(" - INFO - "), qPrintable(terminal));
        QVERIFY(terminal.contains(home.path() + "/.quorvia/quorvia.log"));

        // The next run keeps this run's log beside its own.
        run.start("bash", {tree.filePath("scripts/run.sh")});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(read_file(home.path() + "/.quorvia/quorvia.log.1"), log.toUtf8());
    }
};

QTEST_GUILESS_MAIN(TestRunScript)
#include "test_run_script.moc"
