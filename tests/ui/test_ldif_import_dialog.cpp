// The LDIF import dialog against a real slapd: templates, the preview and its checks, dry run,
// import with its result window, re-validation after an edit, and loading files.

#include "ldap/client.h"
#include "stores/audit_log.h"
#include "ui/ldif_import_dialog.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <memory>

namespace {
// These two entries must match what the test server holds at the start of a test: ASMITH is
// expected to exist already, and PEOPLE serves as the parent of new entries.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString ASMITH = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");

// Reads the top-level rows only, in display order, so comparing the result with a list checks
// number, order and text of the rows in one step.
QStringList rows(QTreeWidget* tree, int column) {
    QStringList texts;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        texts.append(tree->topLevelItem(i)->text(column));
    return texts;
}
} // namespace

// Qt Test runs the private slots in the order they are declared, with init and cleanup around each
// test. Every test builds its own dialogs, but all share one server context and one parent widget.
// Several tests use the same DN: import_succeeds_and_closes adds ou=a, and
// edited_text_is_validated_again later needs it to be absent, so the tests depend on begin_test
// and end_test leaving them a fresh directory.
class TestLdifImportDialog : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui;
    // Parent of the dialogs and also of the result windows. A result window therefore outlives the
    // dialog that opened it, and a test that gets one deletes it itself; otherwise it would stay
    // until this object is destroyed.
    QWidget m_parent;
    QTemporaryDir m_tmp; // this process's temporary directory

    // Hidden names are included, so a temporary file whose name starts with a dot would be noticed
    // too.
    QStringList temporary_files() const {
        return QDir(m_tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private slots:
    void initTestCase() {
        // Set before start_home, so that whatever is started or looks up the temporary directory
        // from there on uses m_tmp, the directory that temporary_files lists.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    // When the check in init fails, Qt Test does not run the test function, so no test works with
    // a context that was not prepared.
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() { m_ui.end_test(); }

    void templates() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // The buttons are found by object name. A renamed button makes findChild return null, and
        // the click would then crash instead of failing a check.
        dialog.findChild<QPushButton*>("template_ou")->click();
        QCOMPARE(dialog.editor->toPlainText(),
                 "dn: ou=neue_ou," + SlapdFixture::BASE_DN +
                     "\nobjectClass: organizationalUnit\nobjectClass: top\nou: neue_ou\n"
                     "description: Beschreibung der OU");
        // The count is there right after the click, without a call of validate_ldif; the "~"
        // belongs to this early figure.
        QCOMPARE(dialog.status_label->text(), QString::fromUtf8("📄 ~1 Einträge erkannt"));
        {
            // The policy template names the suffix of the connection's base DN.
            ConnectionParams below_suffix = m_ui.slapd.admin_params();
            // The base DN lies one level below the suffix, so the two can be told apart: from
            // ou=x,dc=a,dc=b the template must keep dc=a,dc=b and drop ou=x.
            below_suffix.base_dn = QStringLiteral("ou=x,dc=a,dc=b");
            LdifImportDialog other_dialog(&m_parent, std::make_shared<LDAPClient>(below_suffix));
            other_dialog.findChild<QPushButton*>("template_ppolicy")->click();
            const QString text = other_dialog.editor->toPlainText();
            QVERIFY(text.contains("olcPPolicyDefault: cn=default,ou=policies,dc=a,dc=b\n"));
            // The DN has to start a line of its own, directly below the line that ends in
            // "existiert".
            QVERIFY(text.contains(QString::fromUtf8("existiert\ndn: cn=default,ou=policies,dc=a,dc=b\n")));
            QCOMPARE(other_dialog.status_label->text(), QString::fromUtf8("📄 ~3 Einträge erkannt"));
            QVERIFY(!text.endsWith('\n'));
        }
        // The dialog still holds the OU template here. One parsed record with the user's password
        // shows that a template replaces the text in the editor.
        dialog.findChild<QPushButton*>("template_user")->click();
        dialog.validate_ldif();
        QVERIFY(dialog.parsed_records().size() == 1);
        QCOMPARE(dialog.parsed_records()[0].values("userpassword"), QStringList{"{SSHA}placeholder"});
    }

    void preview_and_checks() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // Six records, each for one case: the first lacks sn, the second repeats its DN in other
        // letter case, the third names an entry that exists, the fourth is an OU without ou, the
        // fifth is a modify, and the sixth is a delete whose DN is base64-encoded because it holds
        // a non-ASCII letter. The version line is not a record.
        dialog.editor->setPlainText(
            "version: 1\n\n"
            "dn: uid=neu,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: Neu\n\n"
            "dn: UID=NEU,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\ncn: N\nsn: N\n\n" +
            ("dn: " + ASMITH) +
            "\nobjectClass: inetOrgPerson\ncn: A\nsn: A\n\n"
            "dn: ou=leer,dc=example,dc=org\nobjectClass: organizationalUnit\ndescription: x\n\n"
            "dn: cn=admins,ou=groups,dc=example,dc=org\nchangetype: modify\nadd: description\n"
            "description: d\n\n"
            "dn:: " +
            QString::fromLatin1(QString::fromUtf8("cn=Jürgen,dc=example,dc=org").toUtf8().toBase64()) +
            "\nchangetype: delete\n");
        dialog.validate_ldif();
        QCOMPARE(dialog.tabs->currentIndex(), 1);
        // The list keeps the order and spelling of the text: the duplicate stays as a row of its
        // own with its capital letters, and the base64 DN appears decoded.
        QCOMPARE(rows(dialog.entries_list, 0),
                 (QStringList{"uid=neu,ou=people,dc=example,dc=org", "UID=NEU,ou=people,dc=example,dc=org",
                              ASMITH, "ou=leer,dc=example,dc=org", "cn=admins,ou=groups,dc=example,dc=org",
                              QString::fromUtf8("cn=Jürgen,dc=example,dc=org")}));
        QCOMPARE(rows(dialog.entries_list, 1),
                 (QStringList{QString::fromUtf8("➕ add"), QString::fromUtf8("➕ add"),
                              QString::fromUtf8("➕ add"), QString::fromUtf8("➕ add"),
                              QString::fromUtf8("✏️ modify"), QString::fromUtf8("🗑️ delete")}));
        // The duplicate is charged to the second record only. The first has an error of its own,
        // the missing sn, and would show "Fehler" without the duplicate as well.
        QCOMPARE(rows(dialog.entries_list, 2),
                 (QStringList{QString::fromUtf8("❌ Fehler"), QString::fromUtf8("❌ Fehler"),
                              QString::fromUtf8("⚠️ Warnung"), QString::fromUtf8("⚠️ Warnung"),
                              QString::fromUtf8("✅ OK"), QString::fromUtf8("✅ OK")}));
        // One finding for each of the first four records, in record order; the modify and the
        // delete add none. The first two are the errors and the other two the warnings that the
        // status line counts.
        QCOMPARE(
            rows(dialog.validation_list, 2),
            (QStringList{QString::fromUtf8("Pflichtattribut \"sn\" fehlt für person/inetOrgPerson"),
                         "Doppelter DN im LDIF", "Eintrag existiert bereits - Hinzufügen wird fehlschlagen",
                         QString::fromUtf8("Attribut \"ou\" empfohlen für organizationalUnit")}));
        QCOMPARE(dialog.status_label->text(), QString::fromUtf8("❌ 2 Fehler, 2 Warnungen"));

        // Selecting a row fills attributes_list. Index 4 is the modify, which takes two rows: one
        // for the operation with its attribute, one for the attribute with its value.
        dialog.entries_list->setCurrentItem(dialog.entries_list->topLevelItem(4));
        QCOMPARE(rows(dialog.attributes_list, 0), (QStringList{"add", "description"}));
        QCOMPARE(rows(dialog.attributes_list, 1), (QStringList{"description", "d"}));
    }

    // A byte value reads as everywhere else in the program.
    void binary_value_in_the_preview() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // Bytes of 0xff are never valid UTF-8, so this value cannot be shown as text. The length
        // of 1717 is above 999 to bring the German thousands separator into the expected "1.717".
        dialog.editor->setPlainText("dn: uid=foto,ou=people,dc=example,dc=org\nobjectClass: "
                                    "inetOrgPerson\ncn: F\nsn: F\njpegPhoto:: " +
                                    QString::fromLatin1(QByteArray(1717, '\xff').toBase64()) + "\n");
        dialog.validate_ldif();
        dialog.entries_list->setCurrentItem(dialog.entries_list->topLevelItem(0));
        QVERIFY(rows(dialog.attributes_list, 1).contains(QStringLiteral("<Binärdaten, 1.717 Bytes>")));
    }

    void malformed_line_is_an_error_with_its_number() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        dialog.editor->setPlainText("dn: ou=a,dc=example,dc=org\nobjectClass: organizationalUnit\nou: a\n\n"
                                    "dn: ou=b,dc=example,dc=org\njpegPhoto:< file:///etc/passwd\n");
        dialog.validate_ldif();
        // The complete record before the error is still parsed; the one with the bad line is not.
        QCOMPARE(dialog.parsed_records().size(), 1);
        QCOMPARE(dialog.findings().size(), 1);
        QVERIFY2(dialog.findings()[0].message.startsWith("Zeile 6: "),
                 qPrintable(dialog.findings()[0].message));
        // An import that cannot go on offers no "Trotzdem fortfahren?": it says where the error is.
        dialog.import_ldif();
        QCOMPARE(shown(m_ui.prompts()).size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].kind, QStringLiteral("warning"));
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("LDIF-Fehler"));
        QVERIFY2(m_ui.prompts().calls[0].text.contains("\n\nZeile 6: "),
                 qPrintable(m_ui.prompts().calls[0].text));
        // Rejected is also the result of a dialog that was never closed, so this says that the
        // import did not accept the dialog, not that somebody dismissed it.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(!dialog.result_window);
        // The first record is valid, yet it must not be sent: one malformed line stops the whole
        // import before anything is written.
        QVERIFY(!m_ui.slapd.entry_exists("ou=a,dc=example,dc=org"));
    }

    void blank_text_and_dry_run() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        dialog.validate_ldif();
        dialog.import_ldif();
        // Validation and import each report blank text with a message of their own, recorded in
        // the order of the two calls.
        QCOMPARE(m_ui.prompts().calls.size(), 2);
        QCOMPARE(m_ui.prompts().calls[0].text, QStringLiteral("Bitte geben Sie LDIF-Inhalt ein."));
        QCOMPARE(m_ui.prompts().calls[1].text,
                 QStringLiteral("Bitte geben Sie LDIF-Inhalt ein oder laden Sie eine Datei."));

        // Emptied so that the count and the index 0 below refer to the dry run alone.
        m_ui.prompts().calls.clear();
        dialog.editor->setPlainText("dn: ou=a,dc=example,dc=org\nobjectClass: organizationalUnit\nou: a\n");
        dialog.dry_run_check->setChecked(true);
        // The server's count of Add operations is compared before and after. This would also catch
        // an add that was sent and refused, which a look for the entry would miss.
        const int adds = m_ui.slapd.operations_initiated("Add");
        dialog.import_ldif();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Testlauf abgeschlossen"));
        QCOMPARE(m_ui.prompts().calls[0].text,
                 QString::fromUtf8("Testlauf erfolgreich!\n\n1 Einträge würden importiert "
                                   "werden.\n0 potenzielle Fehler erkannt."));
        QCOMPARE(m_ui.slapd.operations_initiated("Add"), adds);
        QVERIFY(!dialog.result_window);
    }

    // The text goes to the import without a file of its own, and a password in it is not shown.
    void import_succeeds_and_closes() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        dialog.editor->setPlainText("dn: ou=a,dc=example,dc=org\nobjectClass: organizationalUnit\nou: a\n\n"
                                    "dn: ou=b,dc=example,dc=org\nobjectClass: organizationalUnit\nou: b\n"
                                    "userPassword: ou-Geheimnis-42\n");
        // Taken directly before the import, so that a difference afterwards can come only from the
        // import itself.
        const QStringList temp_before = temporary_files();
        dialog.import_ldif();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(m_ui.slapd.entry_exists("ou=a,dc=example,dc=org"));
        QVERIFY(m_ui.slapd.entry_exists("ou=b,dc=example,dc=org"));
        QVERIFY(dialog.result_window);
        QCOMPARE(dialog.result_window->windowTitle(), QStringLiteral("Import erfolgreich"));
        // The parent is the dialog's parent, not the dialog, which has closed by now; as a child
        // of the dialog the window would be hidden and destroyed with it.
        QCOMPARE(dialog.result_window->parentWidget(), &m_parent);
        QCOMPARE(
            dialog.result_window->findChild<QLabel*>("summary_label")->text(),
            QString::fromUtf8("Der LDIF-Import wurde erfolgreich abgeschlossen.\n\n2 Einträge verarbeitet."));
        const QString details = dialog.result_window->findChild<QTextEdit*>("details_text")->toPlainText();
        QCOMPARE(details,
                 QStringLiteral("ou=a,dc=example,dc=org: hinzugefügt\nou=b,dc=example,dc=org: hinzugefügt"));
        // The dialog is never shown in this test, so isVisible would be false in any case.
        // isHidden tells whether the bar itself is hidden.
        QVERIFY(dialog.progress_bar->isHidden());
        QCOMPARE(temporary_files(), temp_before);
        QCOMPARE(dialog.changed_dns(), (QStringList{"ou=a,dc=example,dc=org", "ou=b,dc=example,dc=org"}));
        delete dialog.result_window.data();
        // The import is in the audit log file once it has ended, the password masked.
        const QByteArray file = read_file(get_audit_logger().log_file());
        QVERIFY(file.contains("\"dn\": \"ou=a,dc=example,dc=org\""));
        QVERIFY(file.contains("\"dn\": \"ou=b,dc=example,dc=org\""));
        // The whole file is searched, so the password may not turn up in any record, whichever
        // entry it belongs to.
        QVERIFY(!file.contains("ou-Geheimnis-42"));
    }

    // EXTERNAL goes to the socket given, as an ldapi address or the socket's path.
    void external_import_through_the_socket_given() {
        QUORVIA_REQUIRE_COMPONENT(!QStandardPaths::findExecutable("ldapmodify").isEmpty(), "ldapmodify");
        const QString socket = QUrl::fromPercentEncoding(m_ui.slapd.ldapi_uri().mid(8).toUtf8());
        LdifImportDialog dialog(&m_parent, m_ui.client);
        QCOMPARE(dialog.ldapi_edit->text(), QStringLiteral("ldapi:///"));
        QVERIFY(!dialog.ldapi_edit->isEnabled());
        dialog.external_check->setChecked(true);
        QVERIFY(dialog.ldapi_edit->isEnabled());
        // Neither an ldapi address nor a path. The import has to stop with a warning and leave the
        // directory unchanged.
        dialog.ldapi_edit->setText(QStringLiteral("nicht-ldapi"));
        dialog.editor->setPlainText(
            "dn: ou=ext,dc=example,dc=org\nobjectClass: organizationalUnit\nou: ext\n");
        dialog.import_ldif();
        QCOMPARE(m_ui.prompts().calls.last().title, QStringLiteral("Warnung"));
        QVERIFY(!m_ui.slapd.entry_exists("ou=ext,dc=example,dc=org"));
        // Counted after the refused attempt, so that mid(audited) below returns only what the
        // second import records.
        const qsizetype audited = get_audit_logger().count();
        // The same dialog and text are used again with only the socket corrected, this time given
        // as a bare path.
        dialog.ldapi_edit->setText(socket);
        dialog.import_ldif();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(m_ui.slapd.entry_exists("ou=ext,dc=example,dc=org"));
        const QList<AuditEntry> records = get_audit_logger().entries().mid(audited);
        QCOMPARE(records.size(), 1);
        // The audit record names the ldapi address even though the path was entered, so both
        // spellings of a socket read alike in the log.
        QCOMPARE(records.first().user, QStringLiteral("SASL EXTERNAL (%1)").arg(m_ui.slapd.ldapi_uri()));
        delete dialog.result_window.data();
    }

    void refused_record_keeps_the_dialog_open() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // The entry exists already. The preview rates that as a warning only, so the import goes
        // ahead and the refusal is reported per record in the result window.
        dialog.editor->setPlainText("dn: " + ASMITH + "\nobjectClass: inetOrgPerson\ncn: A\nsn: A\n");
        dialog.import_ldif();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.result_window->windowTitle(), QStringLiteral("Import fehlgeschlagen"));
        QVERIFY(dialog.result_window->findChild<QTextEdit*>("details_text")
                    ->toPlainText()
                    .contains(ASMITH + ": fehlgeschlagen: Eintrag existiert bereits"));
        delete dialog.result_window.data();
    }

    void edited_text_is_validated_again() {
        LdifImportDialog dialog(&m_parent, m_ui.client);
        dialog.editor->setPlainText("dn: ou=a,dc=example,dc=org\nobjectClass: organizationalUnit\nou: a\n");
        dialog.validate_ldif();
        QVERIFY(dialog.findings().isEmpty());
        // Without objectClass the text now has one error. The empty findings of the earlier
        // validation must not be used for it.
        dialog.editor->setPlainText("dn: ou=a,dc=example,dc=org\nou: a\n");
        // The answer is set beforehand because import_ldif asks its question in the middle of the
        // call. With "No" nothing may be written.
        m_ui.prompts().answer(QMessageBox::No);
        dialog.import_ldif();
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].title, QStringLiteral("Validierungsfehler"));
        QCOMPARE(m_ui.prompts().calls[0].text,
                 QStringLiteral("Es wurden 1 Fehler gefunden. Trotzdem fortfahren?"));
        QVERIFY(!m_ui.slapd.entry_exists("ou=a,dc=example,dc=org"));
    }

    void loads_utf8_files_and_refuses_others() {
        QTemporaryDir dir;
        // In Latin-1 the ü is the single byte 0xfc, which UTF-8 does not allow. The escape ends
        // where it should only because "r" is not a hexadecimal digit; a following letter from a
        // to f would become part of it.
        write_file(dir.filePath("latin1.ldif"), "dn: cn=J\xfcrgen,dc=example,dc=org\ncn: J\xfcrgen\n");
        // The three leading bytes are the UTF-8 byte order mark. The comparison after loading
        // shows that it does not reach the editor, where it would stand in front of "dn:".
        write_file(dir.filePath("utf8.ldif"),
                   "\xEF\xBB\xBF" + QString::fromUtf8("dn: cn=Jürgen,dc=example,dc=org\n").toUtf8());
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // Text to recognise later: a file that is refused must leave the editor as it was.
        dialog.editor->setPlainText("kept");
        // Set before load_file, which asks for the path through the prompts. The file question is
        // recorded first and the error after it, hence last() for the error and first() for the
        // dialog title.
        m_ui.prompts().answer_text(dir.filePath("latin1.ldif"));
        dialog.load_file();
        QCOMPARE(dialog.editor->toPlainText(), QStringLiteral("kept"));
        QCOMPARE(m_ui.prompts().calls.last().kind, QStringLiteral("critical"));
        QVERIFY(m_ui.prompts().calls.last().text.startsWith("Die Datei konnte nicht geladen werden: "));
        QVERIFY(m_ui.prompts().calls.last().text.contains("UTF-8"));
        m_ui.prompts().answer_text(dir.filePath("utf8.ldif"));
        dialog.load_file();
        QCOMPARE(dialog.editor->toPlainText(), QString::fromUtf8("dn: cn=Jürgen,dc=example,dc=org\n"));
        QCOMPARE(m_ui.prompts().calls.first().title, QStringLiteral("LDIF-Datei öffnen"));
    }

    // A large file stays a file: the editor shows its beginning, read-only; validation and import
    // read the whole file. A file above the limit is refused.
    void large_file_is_imported_from_its_path() {
        QTemporaryDir dir;
        // The parent entry comes first, since the server refuses an entry whose parent does not
        // exist yet.
        QByteArray ldif = "dn: ou=bulk,dc=example,dc=org\nobjectClass: organizationalUnit\nou: bulk\n\n";
        const QByteArray padding(400, 'x');
        for (int i = 0; i < 3000; ++i)
            ldif += "dn: cn=b" + QByteArray::number(i) +
                    ",ou=bulk,dc=example,dc=org\nobjectClass: device\ncn: b" + QByteArray::number(i) +
                    "\ndescription: " + padding + "\n\n";
        // The padding alone gives 3000 times 400, or 1,200,000 bytes, which is above 1,048,576.
        // Fewer records or shorter padding could bring the file below the size this test needs.
        QVERIFY(ldif.size() > 1024 * 1024);
        write_file(dir.filePath("large.ldif"), ldif);
        LdifImportDialog dialog(&m_parent, m_ui.client);
        m_ui.prompts().answer_text(dir.filePath("large.ldif"));
        dialog.load_file();
        const QString beginning = dialog.editor->toPlainText();
        // The text is plain ASCII, so characters and bytes are the same number here. The excerpt
        // also has to end with a complete line, not in the middle of one.
        QVERIFY(beginning.size() <= 64 * 1024);
        QVERIFY(beginning.startsWith("dn: ou=bulk,dc=example,dc=org\n"));
        QVERIFY(beginning.endsWith('\n'));
        QVERIFY(dialog.editor->isReadOnly());
        QCOMPARE(dialog.status_label->text(),
                 QString::fromUtf8(
                     "📄 large.ldif (%1): der Editor zeigt nur den Anfang; geprüft und importiert wird "
                     "die ganze Datei.")
                     .arg(QLocale(QLocale::German).formattedDataSize(ldif.size())));

        // validate_ldif is not called first: the import parses the file on its own. 3001 records
        // are the parent and its 3000 children, far more than the excerpt in the editor holds.
        dialog.import_ldif();
        QCOMPARE(dialog.parsed_records().size(), 3001);
        QCOMPARE(dialog.result_window->windowTitle(), QStringLiteral("Import erfolgreich"));
        // "1.1" asks the server for no attributes, as only the number of entries matters. The
        // one-level scope leaves out ou=bulk itself, hence 3000 and not 3001.
        QCOMPARE(m_ui.client
                     ->search(QStringLiteral("ou=bulk,dc=example,dc=org"),
                              QStringLiteral("(objectClass=device)"), QStringList{QStringLiteral("1.1")},
                              QStringLiteral("one"))
                     .size(),
                 3000);
        delete dialog.result_window.data();

        // Above the limit (a sparse file: nothing is written to disk).
        QFile huge(dir.filePath("huge.ldif"));
        // One mebibyte above the limit of 512 that the message names.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(513LL * 1024 * 1024));
        huge.close();
        // A new dialog, because the first one still shows the beginning of the large file and the
        // editor must be seen to stay empty.
        LdifImportDialog other(&m_parent, m_ui.client);
        m_ui.prompts().calls.clear();
        m_ui.prompts().answer_text(huge.fileName());
        other.load_file();
        // shown gives a prompt as kind, title and text joined by " | ", so this one comparison
        // covers all three.
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral(
                     "critical | Fehler | Die Datei konnte nicht geladen werden: Die Datei ist mit %1 zu "
                     "groß für den LDIF-Import (höchstens %2).")
                     .arg(QLocale(QLocale::German).formattedDataSize(513LL * 1024 * 1024),
                          QLocale(QLocale::German).formattedDataSize(512LL * 1024 * 1024)));
        QVERIFY(other.editor->toPlainText().isEmpty());
    }

    // "Abbrechen" during the import stops it between records: the dialog stays open, what was
    // imported stays, and the result says where it stopped.
    void abbrechen_stops_the_import_between_records() {
        // Large enough for the import to be still running when the timer clicks. The number is
        // also written out in the two expected texts below, "von 6000", which have to change along
        // with it.
        constexpr int TOTAL = 6000;
        QString ldif;
        for (int i = 0; i < TOTAL; ++i)
            ldif += QStringLiteral("dn: cn=s%1,%2\nobjectClass: device\ncn: s%1\n\n").arg(i).arg(PEOPLE);
        LdifImportDialog dialog(&m_parent, m_ui.client);
        // A child of a hidden dialog is never visible, so without this the timer would wait for
        // the cancel button in vain and the import would run to its end.
        dialog.show();
        dialog.editor->setPlainText(ldif);
        dialog.validate_ldif();
        QCOMPARE(dialog.parsed_records().size(), TOTAL);
        QString counter;
        QTimer poll;
        poll.setInterval(10);
        // import_ldif returns only when the import has ended, so the click has to come from a
        // timer that fires while it runs. The poll is therefore started before the call.
        connect(&poll, &QTimer::timeout, &dialog, [&] {
            auto* cancel = dialog.findChild<QPushButton*>("busy_cancel");
            // Waits until the progress bar stands at 1 or more, so that the import is cancelled
            // after it has begun and the count of finished records can be above zero.
            if (!cancel->isVisible() || dialog.progress_bar->value() < 1)
                return;
            // Read before the click, while the label still shows the running count. The timer is
            // stopped as well, so the button is clicked only once.
            counter = dialog.findChild<QLabel*>("busy_text")->text();
            poll.stop();
            cancel->click();
        });
        poll.start();
        dialog.import_ldif();
        QVERIFY2(counter.startsWith("Importiere Eintrag ") && counter.endsWith(" von 6000..."),
                 qPrintable(counter));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.result_window->windowTitle(), QStringLiteral("Import fehlgeschlagen"));
        QCOMPARE(dialog.result_window->findChild<QLabel*>("summary_label")->text(),
                 QStringLiteral("Der LDIF-Import wurde abgebrochen."));
        const QString details = dialog.result_window->findChild<QTextEdit*>("details_text")->toPlainText();
        static const QRegularExpression stopped(
            QStringLiteral("Import abgebrochen nach (\\d+) von 6000 Einträgen"));
        const QRegularExpressionMatch match = stopped.match(details);
        QVERIFY2(match.hasMatch(), qPrintable(details));
        const int done = match.captured(1).toInt();
        // Neither bound may be reached: 0 would mean that nothing was imported before the stop,
        // TOTAL that the cancel had no effect.
        QVERIFY2(done > 0 && done < TOTAL, qPrintable(details));
        const qsizetype present = m_ui.client
                                      ->search(PEOPLE, QStringLiteral("(objectClass=device)"),
                                               QStringList{QStringLiteral("1.1")}, QStringLiteral("one"))
                                      .size();
        // The server may hold one entry more than the result counts, for a record already sent
        // when the import stopped: with 40 reported, 40 or 41 entries pass. The device filter
        // keeps the people in the same branch out of the count.
        QVERIFY2(present == done || present == done + 1, qPrintable(QString::number(present)));
        delete dialog.result_window.data();
    }
};

QTEST_MAIN(TestLdifImportDialog)
#include "test_ldif_import_dialog.moc"
