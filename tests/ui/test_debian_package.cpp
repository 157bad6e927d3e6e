/*
 * Builds the Debian package from an already configured build tree and inspects the result. The
 * packaging tools go through run(), which folds output and exit status into one value.
 * initTestCase() has to come first: it sets m_package and fills m_root, which the later tests
 * read, and Qt Test skips those tests when it fails.
 */
#include "config.h"

#include "support/test_env.h"

#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

struct Run {
    // Stays -1 for a process that was killed or crashed, a value no normal exit on Linux can give.
    int exit_code = -1;
    QByteArray output;
};

Run run(const QString& program, const QStringList& arguments, int timeout_ms = 300000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(timeout_ms)) {
        // The second wait reaps the killed child, so the status read below is final: a kill counts
        // as CrashExit and gives -1.
        process.kill();
        process.waitForFinished();
    }
    result.output = process.readAll();
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool tools_present() {
    for (const char* tool :
         {"cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "desktop-file-validate", "appstreamcli"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    return true;
}

} // namespace

// The Debian package as a user gets it: built with CPack, unpacked into a scratch root, its
// desktop file and metainfo validated and the installed program started.
class TestDebianPackage : public QObject {
    Q_OBJECT

    QTemporaryDir m_out;
    QTemporaryDir m_root;
    QString m_package;

private slots:
    void initTestCase() {
        QUORVIA_REQUIRE_COMPONENT(
            tools_present(), "cpack, dpkg-dev, desktop-file-utils and appstream (scripts/install-deps.sh)");
        // -B sends the package to the temporary directory, so an older one in the build tree
        // cannot be mistaken for this result.
        const Run cpack = run("cpack", {"-G", "DEB", "-B", m_out.path(), "--config",
                                        QStringLiteral(QUORVIA_BUILD_DIR) + "/CPackConfig.cmake"});
        QVERIFY2(cpack.exit_code == 0, cpack.output.constData());
        m_package = m_out.filePath(QStringLiteral("quorvia_%1_amd64.deb").arg(APP_VERSION));
        QVERIFY2(QFile::exists(m_package), cpack.output.constData());
        // dpkg -x only extracts files. It runs no maintainer scripts and installs no dependencies,
        // so the libraries the program needs must already be on the test machine.
        const Run unpack = run("dpkg", {"-x", m_package, m_root.path()});
        QVERIFY2(unpack.exit_code == 0, unpack.output.constData());
    }

    void control_fields() {
        // Given several field names, dpkg-deb prints a "Name: value" line for each. The line feeds
        // in the patterns below pin the end of a value, so version 1.2 does not match 1.20.
        const Run fields =
            run("dpkg-deb", {"-f", m_package, "Package", "Version", "Architecture", "Depends"});
        QCOMPARE(fields.exit_code, 0);
        const QString text = QString::fromUtf8(fields.output);
        QVERIFY2(text.contains("Package: quorvia\n") && text.contains("Version: " + APP_VERSION + "\n") &&
                     text.contains("Architecture: amd64\n"),
                 qPrintable(text));
        // Computed from the linked libraries, not written by hand.
        for (const char* library : {"libqt6widgets6", "libqt6network6", "libldap-2.5-0", "libarchive13",
                                    "libssl3", "libqt6keychain1"})
            QVERIFY2(text.contains(QString::fromLatin1(library)), qPrintable(text));
        // The icon theme of the toolbar and menus, which no library link reveals.
        QVERIFY2(text.contains("adwaita-icon-theme"), qPrintable(text));
    }

    void files_and_validation() {
        const QString root = m_root.path();
        QVERIFY(QFileInfo(root + "/usr/bin/quorvia").isExecutable());
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString icon =
                root + QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/quorvia.png").arg(size);
            // A missing or unreadable file gives a null QImage of size 0x0, so this comparison
            // covers existence, decoding and the size in the directory name.
            QVERIFY2(QImage(icon).size() == QSize(size, size), qPrintable(icon));
        }
        const QString desktop = root + "/usr/share/applications/org.example.quorvia.desktop";
        const QByteArray entry = read_file(desktop);
        QVERIFY(entry.contains("\nExec=quorvia\n"));
        QVERIFY(entry.contains("\nIcon=quorvia\n"));
        QVERIFY(entry.contains("\nCategories=Network;System;\n"));
        QVERIFY(entry.contains("\nGenericName=LDAP-Verzeichnisverwaltung\n"));
        const Run desktop_check = run("desktop-file-validate", {desktop});
        QVERIFY2(desktop_check.exit_code == 0 && !desktop_check.output.contains("error:"),
                 desktop_check.output.constData());
        // --no-net keeps the validator from requesting URLs named in the metainfo, so the result
        // does not depend on a network.
        const Run metainfo_check =
            run("appstreamcli",
                {"validate", "--no-net", root + "/usr/share/metainfo/org.example.quorvia.metainfo.xml"});
        QVERIFY2(metainfo_check.exit_code == 0, metainfo_check.output.constData());
    }

    void installed_program_starts_headless() {
        QTemporaryDir home;
        write_file(home.filePath(".config/Tallgrove/Quorvia.conf"), "[updates]\nauto_check=false\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvia-no-bus");
        // This variable takes precedence over HOME/.config and would hide the settings file
        // written above.
        environment.remove("XDG_CONFIG_HOME");
        QProcess quorvia;
        quorvia.setProcessEnvironment(environment);
        quorvia.start(m_root.filePath("usr/bin/quorvia"), QStringList());
        QVERIFY2(quorvia.waitForStarted(), qPrintable(quorvia.errorString()));
        QByteArray log;
        // The comma expression appends new output before searching the whole log, so a message
        // split over two reads is still found. An early exit also ends the wait, so a crash fails
        // at once and not after 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            (log += quorvia.readAllStandardError(), log.contains("Application icon set from")) ||
                quorvia.state() != QProcess::Running,
            30000);
        // The wait above also ends for a dead process. The pause and the state check catch a
        // program that logs its icon and exits shortly after.
        QTest::qWait(300);
        QVERIFY2(quorvia.state() == QProcess::Running, log.constData());
        quorvia.terminate();
        QVERIFY(quorvia.waitForFinished(10000));
    }
};

QTEST_MAIN(TestDebianPackage)
#include "test_debian_package.moc"
