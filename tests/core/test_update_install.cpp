/*
 * Exercises the update path in its stages: checking a file's signature, unpacking an archive under
 * strict rules and replacing a portable installation with the result. A Python script builds the
 * archives once before the first test. Tests then unpack them directly or run PortableInstaller on
 * a small fake installation in a fresh directory. Refusals arrive as InstallError, and comparing
 * snapshot() results from before and after shows that a refused archive changed nothing. Since
 * install() deletes the archive it is given, tests pass it a copy.
 */
#include "updater/portable_install.h"
#include "updater/signature.h"
#include "updater/update_settings.h"

#include "support/signing_key.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

// Every path below the directory with its kind and content, for "nothing changed" checks.
QStringList snapshot(const QString& dir) {
    QStringList result;
    // Hidden and System are needed so that dot files, dangling links, pipes and device files show
    // up as well. Links are listed but not followed, so the walk stays below dir.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(dir).relativeFilePath(info.filePath());
        // The link test comes first because isDir() follows links and would report a link to a
        // directory as a plain directory. symLinkTarget() gives an absolute path, so a relative
        // link shows up with the directory it currently sits in.
        if (info.isSymLink())
            result << relative + " -> " + info.symLinkTarget();
        else if (info.isDir())
            result << relative + "/";
        else
            result << relative + ": " + QString::fromUtf8(read_file(info.filePath()));
    }
    // The directory walk has no guaranteed order, so the lines are sorted by character code.
    // Expected lists must follow that order: "quorvia.portable: ..." comes before "quorvia: bin"
    // because '.' sorts before ':'.
    result.sort();
    return result;
}

// Looks at the top level of dir only, with a wildcard pattern. The tests use it to find working
// directories left beside an installation.
QStringList entries_named(const QString& dir, const QString& pattern) {
    return QDir(dir).entryList({pattern}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

class TestUpdateInstall : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;
    // Both directories lie inside m_work, which lasts for the whole run. Tests read the archives
    // from here and must not use them up.
    QString m_archives;
    QString m_outside;

    // A portable copy as a user has it: binary, marker, own config, data and logs.
    QString make_installation(const QString& parent, bool portable = true) {
        // The installer puts its backup beside this folder, so parent should be a fresh directory
        // for each test. The contents differ from those in the archives ("my config" against "new
        // config"), which shows afterwards whose file survived.
        const QString app = parent + "/quorvia";
        write_file(app + "/quorvia", "old bin");
        write_file(app + "/config", "my config");
        write_file(app + "/user_data/contacts", "mine");
        write_file(app + "/logs/old.log", "old log");
        write_file(app + "/lib/old.so", "old so");
        write_file(app + "/notes.txt", "kept");
        // The marker alone makes the copy portable. It is empty here, while the one in the good
        // archives carries the version "1.3.0".
        if (portable)
            write_file(app + "/" + PORTABLE_MARKER, "");
        return app;
    }

    // A copy of a crafted archive that an installation may consume.
    QString archive_copy(const QString& name, const QString& dir) {
        const QString path = dir + "/" + name;
        // QFile::copy() does not overwrite, so a copy left under the same name has to go first.
        QFile::remove(path);
        QFile::copy(m_archives + "/" + name, path);
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_work.isValid());
        m_archives = m_work.filePath("archives");
        m_outside = m_work.filePath("outside");
        // The victim file has to be in place before any archive is unpacked, since
        // hostile_archives() checks that its content survives.
        write_file(m_outside + "/victim.txt", "untouched");
        QProcess maker;
        maker.start(
            "/usr/bin/python3",
            {QStringLiteral(QUORVIA_TEST_SUPPORT_DIR) + "/update/make_archives.py", m_archives, m_outside});
        // waitForFinished() also returns false when the interpreter could not be started, so the
        // exit code is looked at only after a real run. The script's error output becomes the
        // failure message.
        QVERIFY(maker.waitForFinished(30000));
        QVERIFY2(maker.exitCode() == 0, maker.readAllStandardError().constData());
    }

    void signatures_data() {
        QTest::addColumn<QByteArray>("signed_content");
        QTest::addColumn<QByteArray>("file_content");
        QTest::addColumn<bool>("other_key");
        // signature_cut is the number of bytes dropped from the end of the signature. An empty
        // error column means the signature must be accepted.
        QTest::addColumn<int>("signature_cut");
        QTest::addColumn<QString>("error");
        QTest::newRow("good") << QByteArray("package") << QByteArray("package") << false << 0 << "";
        // The two contents differ only in their last letter, so this row fails if the check does
        // not cover the file to its end.
        QTest::newRow("file changed") << QByteArray("package") << QByteArray("packagf") << false << 0
                                      << "Die Signatur passt nicht zur heruntergeladenen Datei";
        QTest::newRow("other key") << QByteArray("package") << QByteArray("package") << true << 0
                                   << "Die Signatur passt nicht zur heruntergeladenen Datei";
        QTest::newRow("truncated signature") << QByteArray("package") << QByteArray("package") << false << 1
                                             << "Die Signatur hat nicht das erwartete Format";
    }
    void signatures() {
        QFETCH(QByteArray, signed_content);
        QFETCH(QByteArray, file_content);
        QFETCH(bool, other_key);
        QFETCH(int, signature_cut);
        QFETCH(QString, error);
        const TestSigningKey key;
        const TestSigningKey stranger;
        const QString file = m_work.filePath("package.deb");
        write_file(file, file_content);
        // The chosen key signs signed_content, while the file holds file_content and the check
        // below always uses the public half of key. Each row can therefore break one link of the
        // chain on its own.
        QByteArray signature = (other_key ? stranger : key).sign(signed_content);
        signature.chop(signature_cut);
        const SignatureCheck check = verify_file_signature(file, signature, key.public_key());
        // valid and error have to agree: a refusal comes with a reason and an accepted signature
        // with none.
        QCOMPARE(check.valid, error.isEmpty());
        QCOMPARE(check.error, error);
    }

    void public_key_setting_replaces_the_built_in_key() {
        TempHome home;
        QCOMPARE(built_in_update_public_key().size(), 32);
        QCOMPARE(update_public_key(), built_in_update_public_key());
        const TestSigningKey key;
        // The setting holds the key as base64 text, while update_public_key() returns the decoded
        // bytes, compared here with the raw key.
        update_settings::store().setValue(update_settings::PUBLIC_KEY, key.public_key_base64());
        QCOMPARE(update_public_key(), key.public_key());
        // A broken setting must not fall back to anything: nothing verifies.
        update_settings::store().setValue(update_settings::PUBLIC_KEY, "kein Schlüssel");
        QVERIFY(update_public_key().isEmpty());
        const QString file = m_work.filePath("p.deb");
        write_file(file, "x");
        // The signature itself matches the file, so the missing key is the only reason left for
        // refusing it. An empty key is reported as a configuration error, not as a mismatch.
        QCOMPARE(verify_file_signature(file, key.sign("x"), update_public_key()).error,
                 QStringLiteral("Kein gültiger öffentlicher Schlüssel konfiguriert"));
        update_settings::store().remove(update_settings::PUBLIC_KEY);
    }

    // Every hostile archive is refused as a whole and nothing outside the root is touched.
    void hostile_archives_data() {
        QTest::addColumn<QString>("archive");
        // Part of the expected message. It ties each row to the rule that must catch it, so an
        // archive refused for another reason still fails the test.
        QTest::addColumn<QString>("reason");
        QTest::newRow("dotdot") << "dotdot.tar.gz"
                                << "Pfad enthält '..'";
        QTest::newRow("dotdot2") << "dotdot2.tar.gz"
                                 << "Pfad enthält '..'";
        QTest::newRow("abs") << "abs.tar.gz"
                             << "absoluter Pfad";
        QTest::newRow("symout") << "symout.tar.gz"
                                << "Link zeigt aus dem Archiv heraus";
        QTest::newRow("symrel") << "symrel.tar.gz"
                                << "Link zeigt aus dem Archiv heraus";
        QTest::newRow("symthrough") << "symthrough.tar.gz"
                                    << "Pfad führt durch einen Link";
        QTest::newRow("symchain") << "symchain.tar.gz"
                                  << "Link zeigt aus dem Archiv heraus";
        // The two hard link rows expect the same reasons as plain absolute and '..' paths, not the
        // wording used for symbolic links.
        QTest::newRow("hard") << "hard.tar.gz"
                              << "absoluter Pfad";
        QTest::newRow("hardrel") << "hardrel.tar.gz"
                                 << "Pfad enthält '..'";
        QTest::newRow("dev") << "dev.tar.gz"
                             << "Gerätedatei";
        QTest::newRow("fifo") << "fifo.tar.gz"
                              << "Gerätedatei";
        QTest::newRow("suid") << "suid.tar.gz"
                              << "setuid/setgid-Bit";
        QTest::newRow("sgid") << "sgid.tar.gz"
                              << "setuid/setgid-Bit";
        QTest::newRow("dotdot.zip") << "dotdot.zip"
                                    << "Pfad enthält '..'";
        QTest::newRow("abs.zip") << "abs.zip"
                                 << "absoluter Pfad";
        QTest::newRow("symout.zip") << "symout.zip"
                                    << "Link zeigt aus dem Archiv heraus";
        // libarchive reads a zip's backslashes as separators.
        QTest::newRow("backslash.zip") << "backslash.zip"
                                       << "Pfad enthält '..'";
        QTest::newRow("broken") << "broken.tar.gz"
                                << "Archiv kann nicht geöffnet werden";
        // An archive that opens but holds no files is an error as well, not a successful
        // extraction of nothing.
        QTest::newRow("empty") << "empty.tar.gz"
                               << "Das Archiv enthält keine Dateien";
    }
    void hostile_archives() {
        QFETCH(QString, archive);
        QFETCH(QString, reason);
        // Covers all of m_work, the archives and the victim file included. The extraction root is
        // a separate temporary directory, so any difference afterwards means something was written
        // outside the root.
        const QStringList outside_before = snapshot(m_work.path());
        QTemporaryDir root;
        try {
            extract_archive_checked(m_archives + "/" + archive, root.path());
            QFAIL("archive accepted");
        } catch (const InstallError& e) {
            // Only part of the text is compared, which leaves the message free to name the
            // offending entry.
            QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
        }
        QCOMPARE(snapshot(m_work.path()), outside_before);
        QCOMPARE(read_file(m_outside + "/victim.txt"), QByteArray("untouched"));

        // The same archive through the installer: the installation stays as it was.
        QTemporaryDir parent;
        const QString app = make_installation(parent.path());
        const QStringList before = snapshot(app);
        const QString copy = archive_copy(archive, parent.path());
        PortableInstaller installer(app, "1.2.9");
        QVERIFY_THROWS_EXCEPTION(InstallError, installer.install(copy, [](int, const QString&) {}));
        QCOMPARE(snapshot(app), before);
        // The archive is deleted even when it is refused, and neither the extraction directory nor
        // a moved-away old installation may stay beside the app.
        QVERIFY(!QFile::exists(copy));
        QCOMPARE(entries_named(parent.path(), "quorvia_extract_*"), QStringList());
        QCOMPARE(entries_named(parent.path(), "quorvia_old_*"), QStringList());
    }

    void good_archives_extract() {
        QTemporaryDir root;
        extract_archive_checked(m_archives + "/good.tar.gz", root.path());
        // The link's target shows as an absolute path below the root because snapshot() resolves
        // it.
        QCOMPARE(snapshot(root.path()),
                 (QStringList{"quorvia-1.3.0/", "quorvia-1.3.0/config: new config", "quorvia-1.3.0/lib/",
                              "quorvia-1.3.0/lib/a.so: so",
                              "quorvia-1.3.0/lib/cur.so -> " + root.path() + "/quorvia-1.3.0/lib/a.so",
                              "quorvia-1.3.0/lib/same.so: so", "quorvia-1.3.0/quorvia.portable: 1.3.0\n",
                              "quorvia-1.3.0/quorvia: bin"}));
        // The snapshot does not record permissions, so the executable bit of the program is
        // checked separately.
        QVERIFY(QFileInfo(root.filePath("quorvia-1.3.0/quorvia")).isExecutable());
        QCOMPARE(QFileInfo(root.filePath("quorvia-1.3.0/lib/cur.so")).symLinkTarget(),
                 root.filePath("quorvia-1.3.0/lib/a.so"));

        QTemporaryDir zip_root;
        extract_archive_checked(m_archives + "/good.zip", zip_root.path());
        QCOMPARE(snapshot(zip_root.path()),
                 (QStringList{"quorvia-1.3.0/", "quorvia-1.3.0/logs/", "quorvia-1.3.0/logs/x: log",
                              "quorvia-1.3.0/quorvia.portable: 1.3.0\n", "quorvia-1.3.0/quorvia: bin"}));
    }

    // A few KB that unpack to 4 MiB: refused at the stated bound, with no more than that written.
    void archive_larger_than_the_bound_is_refused() {
        QTemporaryDir root;
        // 1024 * 1024 is 1048576 bytes, which the message below states as 1 MB. The archive
        // unpacks to four times that.
        const qint64 bound = 1024 * 1024;
        try {
            extract_archive_checked(m_archives + "/bomb.zip", root.path(), bound);
            QFAIL("archive accepted");
        } catch (const InstallError& e) {
            QCOMPARE(e.message(), QStringLiteral("Das Archiv entpackt zu mehr als 1 MB und wird abgelehnt"));
        }
        // Extraction may leave partial output behind when it gives up. The sum of the file sizes
        // shows that the bound is enforced while writing, not after everything has been unpacked.
        qint64 written = 0;
        QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            written += QFileInfo(it.next()).size();
        QVERIFY2(written <= bound, qPrintable(QString::number(written)));
        // The archive file itself is under 64 KB, far below the bound, so the refusal must come
        // from the unpacked size.
        QVERIFY(QFileInfo(m_archives + "/bomb.zip").size() < 64 * 1024);
        // Within the default bound it is an ordinary archive.
        QTemporaryDir unbounded;
        extract_archive_checked(m_archives + "/bomb.zip", unbounded.path());
        QCOMPARE(QFileInfo(unbounded.filePath("quorvia-1.3.0/zeros")).size(), 4 << 20);
    }

    // The archive's own version decides: an older one, the same one or none is not installed.
    void archive_not_newer_is_refused_data() {
        QTest::addColumn<QString>("archive");
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("message");
        QTest::newRow("older") << "old.tar.gz"
                               << "1.2.9"
                               << "Das Update enthält Version 1.2.8, die nicht neuer ist als die laufende "
                                  "Version 1.2.9; es wird nicht installiert";
        // Equal versions are refused too: 1.3.0 over 1.3.0 is not newer.
        QTest::newRow("same") << "good.tar.gz"
                              << "1.3.0"
                              << "Das Update enthält Version 1.3.0, die nicht neuer ist als die laufende "
                                 "Version 1.3.0; es wird nicht installiert";
        // The version is read from quorvia.portable inside the archive. Without that file there is
        // nothing to compare, and the update is refused instead of being taken as newer.
        QTest::newRow("no version") << "nomarker.tar.gz"
                                    << "1.2.9"
                                    << "Die Version von Archiv ist nicht lesbar: die Datei quorvia.portable "
                                       "fehlt im Archiv";
    }
    void archive_not_newer_is_refused() {
        QFETCH(QString, archive);
        QFETCH(QString, running);
        QFETCH(QString, message);
        QTemporaryDir parent;
        const QString app = make_installation(parent.path());
        const QStringList before = snapshot(app);
        PortableInstaller installer(app, running);
        try {
            installer.install(archive_copy(archive, parent.path()), [](int, const QString&) {});
            QFAIL("archive installed");
        } catch (const InstallError& e) {
            // Compared in full, since the message has to name both versions in the right roles:
            // the one in the archive first, the running one second.
            QCOMPARE(e.message(), message);
        }
        // The version is checked before anything in the installation is touched, so even a
        // well-formed archive leaves no trace when it is refused.
        QCOMPARE(snapshot(app), before);
        QCOMPARE(entries_named(parent.path(), "quorvia_extract_*"), QStringList());
    }

    // The single top folder is the source; config, user_data and logs stay the user's; what the
    // archive does not bring stays; a full copy of the old installation is kept beside it.
    void portable_install_replaces_and_keeps() {
        QTemporaryDir parent;
        const QString app = make_installation(parent.path());
        const QStringList old = snapshot(app);
        QList<int> steps;
        PortableInstaller installer(app, "1.2.9");
        installer.install(archive_copy("good.tar.gz", parent.path()),
                          [&steps](int percent, const QString&) { steps << percent; });
        // The progress callback receives exactly these three values in this order, so an added or
        // dropped step shows up here.
        QCOMPARE(steps, (QList<int>{96, 97, 98}));
        // Replacement works on whole top-level entries. The archive brings lib, so the old lib
        // goes as a unit and lib/old.so disappears with it, whereas notes.txt has no counterpart
        // in the archive and stays. The link cur.so now resolves inside app, not in the directory
        // the archive was unpacked to.
        QCOMPARE(snapshot(app),
                 (QStringList{"config: my config", "lib/", "lib/a.so: so",
                              "lib/cur.so -> " + app + "/lib/a.so", "lib/same.so: so", "logs/",
                              "logs/old.log: old log", "notes.txt: kept", "quorvia.portable: 1.3.0\n",
                              "quorvia: bin", "user_data/", "user_data/contacts: mine"}));
        // The backup takes its name from the version given to the constructor and matches the old
        // installation entry for entry, including the user's own files and lib/old.so.
        QCOMPARE(snapshot(parent.filePath("quorvia_backup_1.2.9")), old);
        // Only the installation and its backup remain: the archive and the working directories are
        // gone.
        QCOMPARE(entries_named(parent.path(), "*"), (QStringList{"quorvia", "quorvia_backup_1.2.9"}));

        // A zip whose logs folder must not replace the user's.
        installer.install(archive_copy("good.zip", parent.path()), [](int, const QString&) {});
        // The installer object still holds 1.2.9 as the running version, which is why a second
        // archive with 1.3.0 is accepted. The logs folder is skipped as a whole: the user's log
        // stays and the archive's logs/x is not merged in.
        QCOMPARE(read_file(app + "/logs/old.log"), QByteArray("old log"));
        QVERIFY(!QFile::exists(app + "/logs/x"));
    }

    void packaged_installation_is_left_to_the_package_manager() {
        QTemporaryDir parent;
        // Passing false leaves out the marker file, the only difference from a portable copy.
        const QString app = make_installation(parent.path(), false);
        const QStringList before = snapshot(app);
        const QString copy = archive_copy("good.tar.gz", parent.path());
        PortableInstaller installer(app, "1.2.9");
        QVERIFY(!installer.is_portable());
        try {
            installer.install(copy, [](int, const QString&) {});
            QFAIL("installed into a packaged installation");
        } catch (const InstallError& e) {
            // The archive is the same good one that installs elsewhere, so only the missing marker
            // can cause this refusal.
            QVERIFY2(e.message().contains("über die Paketverwaltung aktualisiert"), qPrintable(e.message()));
        }
        QCOMPARE(snapshot(app), before);
        // The refusal makes no backup, and the archive copy is deleted here too.
        QCOMPARE(entries_named(parent.path(), "*"), QStringList{"quorvia"});
    }
};

QTEST_GUILESS_MAIN(TestUpdateInstall)
#include "test_update_install.moc"
