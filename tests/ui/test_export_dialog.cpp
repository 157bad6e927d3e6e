// The export dialog against a real slapd: preview, LDIF and CSV to a file and the clipboard, the
// selected entries with and without their subtrees, and its failure messages.

#include "ldap/client.h"
#include "ui/export_dialog.h"
#include "ui/prompts.h"
#include "ui/theme_manager.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <memory>

namespace {
// The slots drive ExportDialog as a user would: they set its widgets, call update_preview,
// export_to_file or copy_to_clipboard, and then read the preview, the written file or the
// clipboard. m_ui supplies the server, the client and scripted prompts, so a message box becomes
// an entry to check. QtTest calls init and cleanup around each slot and each data row. The
// expected counts assume the fixture's own directory at the start: six people added by one slot
// must be gone in the next.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString ASMITH = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
} // namespace

class TestExportDialog : public QObject {
    Q_OBJECT

private:
    // A file name has to be queued with answer_text before the export, because export_to_file asks
    // for it while it runs. The tests read the recorded calls by position, in the order they came
    // up.
    UiTestContext m_ui;
    QTemporaryDir m_dir;

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

    // As it first opens, in both themes: every option line whole, none on top of another.
    void opens_with_room_for_every_option_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << ThemeManager::DARK_THEME;
        QTest::newRow("light") << ThemeManager::LIGHT_THEME;
    }
    void opens_with_room_for_every_option() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ExportDialog dialog(nullptr, m_ui.client, {ASMITH}, PEOPLE);
        dialog.show();
        QVERIFY2(squeezed_texts(dialog).isEmpty(), qPrintable(squeezed_texts(dialog).join(" | ")));
        // geometry() counts from the parent widget's corner, so this comparison relies on both
        // check boxes having the same parent.
        QVERIFY(!dialog.sort_check->geometry().intersects(dialog.version_check->geometry()));
        QVERIFY(dialog.width() >= 600 && dialog.height() >= 500);
    }

    void preview_shows_five_entries() {
        // The subtree holds three entries without these, so nine in all: the preview shows and
        // counts five, and its last line announces the other four.
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 6));
        ExportDialog dialog(nullptr, m_ui.client, {}, PEOPLE);
        QCOMPARE(dialog.selected_radio->text(), QString::fromUtf8("Ausgewählte Einträge (0)"));
        QVERIFY(!dialog.subtree_edit->isEnabled());
        dialog.subtree_radio->setChecked(true);
        QVERIFY(dialog.subtree_edit->isEnabled());
        dialog.update_preview();
        const QString text = dialog.preview_text->toPlainText();
        QVERIFY2(text.contains(QString::fromUtf8("# Anzahl Einträge: 5\n# Basis-DN: ") + PEOPLE),
                 qPrintable(text));
        // The line break in the pattern ties each match to the start of a line; the comment header
        // puts one before the first entry as well.
        QCOMPARE(text.count("\ndn: "), 5);
        QVERIFY(text.endsWith(QString::fromUtf8("\n\n... (4 weitere Einträge)")));
        QVERIFY(!text.contains("entryUUID"));

        // With a blank base the message appears in the preview itself. The export below, on a base
        // the server does not have, puts the same sentence in a prompt; as that is the only call,
        // no file name was asked for.
        dialog.subtree_edit->setText("  ");
        dialog.update_preview();
        QCOMPARE(dialog.preview_text->toPlainText(),
                 QString::fromUtf8("Keine Einträge zum Exportieren gefunden."));
        dialog.subtree_edit->setText("ou=nowhere,dc=example,dc=org");
        dialog.export_to_file();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].text, QString::fromUtf8("Keine Einträge zum Exportieren gefunden."));
    }

    void subtree_to_file() {
        ExportDialog dialog(nullptr, m_ui.client, {}, PEOPLE);
        dialog.subtree_radio->setChecked(true);
        const QString path = m_dir.filePath("people.ldif");
        m_ui.prompts().answer_text(path);
        dialog.export_to_file();
        QCOMPARE(m_ui.prompts().calls.size(), 2);
        QCOMPARE(m_ui.prompts().calls[0].kind, QStringLiteral("get_save_file"));
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Export speichern"));
        QVERIFY(QRegularExpression("^ldap_export_\\d{8}_\\d{6}\\.ldif$")
                    .match(m_ui.prompts().calls[0].text)
                    .hasMatch());
        QCOMPARE(m_ui.prompts().calls[1].title, QStringLiteral("Export erfolgreich"));
        QCOMPARE(m_ui.prompts().calls[1].text,
                 QString::fromUtf8("3 Einträge wurden exportiert nach:\n") + path);
        const QByteArray text = read_file(path);
        QVERIFY(text.startsWith("version: 1\n\n# LDIF Export - "));
        // An LDIF import creates entries in file order, so the parent has to come before its
        // child.
        QVERIFY(text.indexOf("dn: " + PEOPLE.toUtf8()) < text.indexOf("dn: " + ASMITH.toUtf8()));
        QVERIFY(!text.contains("memberOf"));
    }

    void selected_entries_with_and_without_subtrees() {
        // The selection mixes the DN of a present entry, the DN of an absent one and a complete
        // record. The absent DN is skipped without an error and not counted, so without subtrees
        // the result is 1 + 0 + 1 = 2.
        ExportDialog dialog(nullptr, m_ui.client,
                            {PEOPLE, QStringLiteral("uid=gone,dc=example,dc=org"),
                             EntryRecord{"cn=given,dc=example,dc=org", {{"cn", {"given"}}}}});
        dialog.recursive_check->setChecked(false);
        dialog.copy_to_clipboard();
        QCOMPARE(m_ui.prompts().calls.last().title, QStringLiteral("Kopiert"));
        QCOMPARE(m_ui.prompts().calls.last().text,
                 QString::fromUtf8("2 Einträge wurden in die Zwischenablage kopiert."));
        QString text = QApplication::clipboard()->text();
        QVERIFY(text.contains("dn: " + PEOPLE + "\n"));
        QVERIFY(text.contains("dn: cn=given,dc=example,dc=org\ncn: given\n"));
        QVERIFY(!text.contains(ASMITH));

        // With subtrees the unit contributes three entries, the absent DN none and the record one,
        // hence four.
        dialog.recursive_check->setChecked(true);
        dialog.changetype_check->setChecked(true);
        dialog.copy_to_clipboard();
        QCOMPARE(m_ui.prompts().calls.last().text,
                 QString::fromUtf8("4 Einträge wurden in die Zwischenablage kopiert."));
        text = QApplication::clipboard()->text();
        QVERIFY(text.contains("dn: " + ASMITH + "\nchangetype: add\n"));
    }

    // The expected bytes below spell the byte order mark as a literal of its own, because a hex
    // escape takes in all hex digits that follow and would swallow the d of dn.
    void csv_columns_presets_and_quoting() {
        ExportDialog dialog(nullptr, m_ui.client, {ASMITH});
        dialog.format_tabs->setCurrentIndex(1);
        dialog.preset_combo->setCurrentIndex(1);
        QCOMPARE(dialog.attributes_edit->text(), QStringLiteral("dn,uid,cn,sn,givenName,mail"));
        // Attribute names are matched by exact spelling: the Mail column keeps its header, but its
        // cell stays empty because the entry's attribute is called mail.
        dialog.attributes_edit->setText("dn,mail,Mail");
        // The dialog already exists when the second value is added, so finding it in the file
        // shows that the entry is read at export time. Both values share one cell, joined by a
        // vertical bar.
        QVERIFY(m_ui.slapd.ldap_modify("dn: " + ASMITH +
                                       "\nchangetype: modify\nadd: mail\nmail: second@example.org\n"));
        const QString path = m_dir.filePath("x.csv");
        m_ui.prompts().answer_text(path);
        dialog.export_to_file();
        QVERIFY(QRegularExpression("^ldap_export_\\d{8}_\\d{6}\\.csv$")
                    .match(m_ui.prompts().calls[0].text)
                    .hasMatch());
        // The spreadsheet form by default: the byte order mark in the file, not in the preview.
        QCOMPARE(read_file(path), "\xEF\xBB\xBF" "dn;mail;Mail\r\nuid=asmith,ou=people,dc=example,dc=org;"
                                  "asmith@example.org|second@example.org;\r\n");
        QVERIFY(!dialog.delimiter_combo->isEnabled());

        // With "Keine" the delimiter inside the DN cannot be written.
        dialog.csv_style_combo->setCurrentIndex(1);
        dialog.delimiter_combo->setCurrentIndex(1);
        dialog.quoting_combo->setCurrentIndex(2);
        // Positions in calls start again from zero. The failure has to be the only prompt, which
        // means it comes up before a file name is asked for.
        m_ui.prompts().calls.clear();
        dialog.export_to_file();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].kind, QStringLiteral("critical"));
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Export-Fehler"));
        QVERIFY(m_ui.prompts().calls[0].text.startsWith("Fehler beim Export: "));
    }

    // A full disk (here: a file size limit) fails the export with a German message and leaves an
    // earlier export of the same name as it was; so for the streamed subtree and the CSV.
    void full_disk_keeps_the_earlier_file_data() {
        QTest::addColumn<bool>("subtree");
        QTest::newRow("LDIF, subtree streamed") << true;
        QTest::newRow("CSV, selected entries") << false;
    }
    // A first export without a limit measures the file; a second one, allowed one byte less,
    // cannot be completed. If the first came to 400 bytes, the second may write 399.
    void full_disk_keeps_the_earlier_file() {
        QFETCH(bool, subtree);
        ExportDialog dialog(nullptr, m_ui.client, {ASMITH}, PEOPLE);
        dialog.subtree_radio->setChecked(subtree);
        dialog.format_tabs->setCurrentIndex(subtree ? 0 : 1);
        // The limit lets the export's spool files through, not the whole export.
        const QString unlimited = m_dir.filePath(subtree ? "unlimited.ldif" : "unlimited.csv");
        m_ui.prompts().answer_text(unlimited);
        dialog.export_to_file();
        const qint64 size = QFileInfo(unlimited).size();
        QVERIFY(size > 0);
        m_ui.prompts().calls.clear();
        const QString path = m_dir.filePath(subtree ? "earlier.ldif" : "earlier.csv");
        write_file(path, "frühere Sicherung");
        m_ui.prompts().answer_text(path);
        {
            const FileSizeLimit limit(size - 1);
            dialog.export_to_file();
        }
        QCOMPARE(m_ui.prompts().calls.size(), 2);
        QCOMPARE(m_ui.prompts().calls[1].kind, QStringLiteral("critical"));
        QCOMPARE(m_ui.prompts().calls[1].title, QStringLiteral("Export-Fehler"));
        QCOMPARE(m_ui.prompts().calls[1].text,
                 "Fehler beim Export: " + path +
                     " konnte nicht geschrieben werden: Die Datei überschreitet die erlaubte Dateigröße; die "
                     "bisherige Datei bleibt unverändert");
        QCOMPARE(read_file(path), QString::fromUtf8("frühere Sicherung").toUtf8());
        // QDir leaves dot files out unless Hidden is given, so a leftover temporary file with such
        // a name is caught too.
        QCOMPARE(QDir(m_dir.path()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden), QStringList());
    }
};

QTEST_MAIN(TestExportDialog)
#include "test_export_dialog.moc"
