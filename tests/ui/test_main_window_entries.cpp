// The main window's actions on one entry against a real directory server: the context menu by
// kind of entry, rename with escaped values, move, delete with and without children, the
// single-entry export, LDIF to the clipboard and the refresh of a subtree.

#include "ldap/client.h"
#include "ldap/dn.h"
#include "ldap/ldif.h"
#include "stores/audit_log.h"
#include "stores/recent_favorites_store.h"
#include "ui/bulk_operations_dialog.h"
#include "ui/dn_picker.h"
#include "ui/ldap_tree_widget.h"
#include "ui/ldif_import_dialog.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/rename_dialog.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_helpers.h"
#include "support/ui_main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {

// A child's DN is built by putting its RDN and a comma in front of this, as in "uid=asmith," +
// PEOPLE, so the constant carries no leading comma.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString ADMINS = QStringLiteral("cn=admins,ou=groups,dc=example,dc=org");
// A unit with one entry below it, under ou=people beside jdoe and asmith.
const QString SUBTREE =
    QStringLiteral("dn: ou=sub,ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\n"
                   "ou: sub\n\ndn: cn=deep,ou=sub,ou=people,dc=example,dc=org\n"
                   "objectClass: person\ncn: deep\nsn: deep\n");

// The menu's entries as text, submenus as "title > entry".
QStringList entries(const QMenu* menu, const QString& prefix = {}) {
    QStringList result;
    // Separators are left out so that first() and last() on the result name a real action. Nested
    // menus are walked in display order, which lets the tests check positions as well as presence.
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        // A submenu adds just its entries with its title in front, such as "👤 Benutzer-Aktionen >
        // 🔒 Konto sperren". The title gets no item of its own, so an empty submenu would leave no
        // trace in the list.
        if (action->menu())
            result += entries(action->menu(), prefix + action->text() + " > ");
        else
            result.append(prefix + action->text());
    }
    return result;
}

// Depth-first search for an exact text, without the submenu path that entries() puts in front. The
// first match wins and a missing text gives nullptr. The callers trigger the result directly, so a
// renamed action shows up as a crash rather than a failed comparison.
QAction* find_action(const QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text)
            return action;
        if (action->menu())
            if (QAction* inner = find_action(action->menu(), text))
                return inner;
    }
    return nullptr;
}

} // namespace

// Each test first queues answers for the dialogs and questions it expects, then calls the action,
// then checks three places: the recorded prompts, the server's entries and operation counters, and
// the tree. Setup entries are mostly added before connected(), because the tree does not pick up
// later additions without a refresh.
class TestMainWindowEntries : public QObject {
    Q_OBJECT

private:
    UiTestContext m_ui{UiTestContext::Options{.client = false}};
    // Held by the fixture and not by the test, because a failing QVERIFY returns from the test at
    // once. cleanup() still runs then and destroys the window.
    std::unique_ptr<MainWindow> m_window;

    // Builds a new window for the calling test and connects it as the administrator. A failure
    // ends the whole run through qFatal, since QVERIFY needs a function that returns void and
    // there is no window to hand back.
    MainWindow& connected() {
        m_window = std::make_unique<MainWindow>();
        if (!m_window->connect_to_ldap(m_ui.slapd.admin_params()))
            qFatal("connect failed");
        // Prompts recorded while the window was built and connected are dropped. The tests rely on
        // this when they address prompts by position, such as calls.first() or calls.at(1).
        m_ui.prompts().calls.clear();
        return *m_window;
    }
    // The caller owns the menu, and the QAction pointers taken from it die with it. entries()
    // copies texts, so it may work on a temporary that lives to the end of the statement; whoever
    // triggers an action must keep the menu in a variable.
    std::unique_ptr<QMenu> menu_of(MainWindow& window, const QString& dn) {
        if (!tree_of(window)->find_item(dn))
            qFatal("no item %s", qPrintable(dn));
        return actions_of(window)->context_menu(dn);
    }
    // Wraps ldap_add so that the server's error text reaches the test log, which a bare QVERIFY on
    // the result would not show.
    bool add(const QString& ldif) {
        if (m_ui.slapd.ldap_add(ldif))
            return true;
        qWarning("%s", qPrintable(m_ui.slapd.error()));
        return false;
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    // Qt Test calls this before each test function and again before each data row. The rows of the
    // rename tests all start from uid=asmith, so they depend on the directory being back in its
    // starting state here.
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    void cleanup() {
        // The window holds a connection to the test server, so it goes before the context ends the
        // test.
        m_window.reset();
        m_ui.end_test();
    }

    void context_menu_sections_follow_the_entry_kind() {
        // One entry that is account and group at once and is already locked, with "True" in mixed
        // case. It must exist before the window connects, since menu_of() aborts the run when the
        // tree lacks the entry.
        QVERIFY(add(
            "dn: cn=both,ou=people,dc=example,dc=org\nobjectClass: posixAccount\n"
            "objectClass: posixGroup\nobjectClass: quorviaAccountLock\nuid: both\ncn: both\nuidNumber: 1\n"
            "gidNumber: 1\nhomeDirectory: /h\nnsAccountLock: True\n"));
        MainWindow& window = connected();
        // An empty DN yields a null pointer, not an empty menu.
        QVERIFY(!actions_of(window)->context_menu(QString()));

        const QStringList user = entries(menu_of(window, SlapdFixture::JDOE_DN).get());
        QVERIFY(user.contains("👤 Benutzer-Aktionen > 🔑 Passwort ändern..."));
        // The doubled ampersand is how Qt writes a literal "&" in an action's text, where a single
        // one would mark a shortcut key. QAction::text() returns it unchanged, so the expected
        // text has both.
        QVERIFY(user.contains("👤 Benutzer-Aktionen > 📧 Passwort zurücksetzen && per E-Mail senden..."));
        QVERIFY(user.contains("👤 Benutzer-Aktionen > 🔒 Konto sperren"));
        // The title is part of longer strings here, and QStringList::contains() compares whole
        // elements. Joining the list first makes this a substring search over the entire menu.
        QVERIFY(!user.join('|').contains("Gruppen-Aktionen"));
        QCOMPARE(user.first(), QStringLiteral("➕ Eintrag hinzufügen..."));
        QCOMPARE(user.last(), QStringLiteral("🗑️ Eintrag löschen"));
        // An entry with children offers a bulk run on them.
        QCOMPARE(entries(menu_of(window, PEOPLE).get()).last(),
                 QStringLiteral("⚡ Bulk-Operationen für Untereinträge..."));

        const QStringList group = entries(menu_of(window, ADMINS).get());
        QVERIFY(group.contains("👥 Gruppen-Aktionen > 👁️ Mitglieder anzeigen"));
        QVERIFY(!group.join('|').contains("Benutzer-Aktionen"));

        // Both kinds; nsAccountLock counts in any letter case.
        const QStringList both = entries(menu_of(window, "cn=both," + PEOPLE).get());
        // The locked account is offered unlocking, where jdoe, who is not locked, was offered
        // locking.
        QVERIFY(both.contains("👤 Benutzer-Aktionen > 🔓 Konto entsperren"));
        QVERIFY(both.contains("👥 Gruppen-Aktionen > 👁️ Mitglieder anzeigen"));

        // Several selected entries add the bulk entry.
        tree_of(window)->find_item(SlapdFixture::JDOE_DN)->setSelected(true);
        // Selecting the items directly leaves both selected, and the menu is then opened on one of
        // the two. The count in the title comes from the selection, not from the entry under the
        // menu.
        tree_of(window)->find_item(ADMINS)->setSelected(true);
        QCOMPARE(entries(menu_of(window, ADMINS).get()).last(),
                 QStringLiteral("⚡ Bulk-Operationen (2 ausgewählt)..."));
    }

    void copy_actions_put_dn_rdn_and_ldif_on_the_clipboard() {
        MainWindow& window = connected();
        // Kept in a variable because two of its actions are triggered one after the other.
        auto menu = menu_of(window, SlapdFixture::JDOE_DN);
        find_action(menu.get(), "RDN kopieren")->trigger();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("uid=jdoe"));
        find_action(menu.get(), "Als LDIF kopieren")->trigger();
        const QString ldif = QApplication::clipboard()->text();
        QVERIFY(ldif.startsWith("dn: uid=jdoe,ou=people,dc=example,dc=org\n"));
        // The text stops after the last value, without the line break that usually ends an LDIF
        // record.
        QVERIFY(!ldif.endsWith('\n'));
        // Two colons mark a base64 value in LDIF, which binary data and text outside ASCII need.
        // The mail address below is plain ASCII and keeps its single colon.
        QVERIFY(ldif.contains("\njpegPhoto:: /9j/4AAQ"));
        QVERIFY(ldif.contains("\ncn:: SsO8cmdlbiBEw7Zl\n"));
        QVERIFY(ldif.contains("\nmail: jdoe@example.org\n"));
    }

    void rename_escapes_the_typed_value_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("new_dn");
        // An unescaped plus would start a second attribute in the RDN, so "a+uid=admin" would name
        // the entry by two uid values. Escaped, it stays one value. The equals sign inside a value
        // needs no escape and is expected as typed.
        QTest::newRow("plus and equals") << "a+uid=admin"
                                         << "uid=a\\+uid=admin," + PEOPLE;
        // An unescaped comma would end the RDN, leaving "uid=Smith" and a broken parent.
        QTest::newRow("comma") << "Smith, John"
                               << "uid=Smith\\, John," + PEOPLE;
    }
    void rename_escapes_the_typed_value() {
        QFETCH(QString, value);
        QFETCH(QString, new_dn);
        MainWindow& window = connected();
        // Queued before rename_entry() is called, because the dialog opens and closes inside that
        // call. A failing check in the lambda returns from the lambda alone: the failure is
        // recorded, but the code after rename_entry() still runs.
        m_ui.prompts().answer_dialog([value](QDialog& dialog) {
            QCOMPARE(child<QLabel>(dialog, "rdn_value_label")->text(), QStringLiteral("Neuer Wert für uid:"));
            QCOMPARE(child<QLineEdit>(dialog, "rdn_value")->text(), QStringLiteral("asmith"));
            child<QLineEdit>(dialog, "rdn_value")->setText(value);
            QVERIFY(static_cast<RenameDialog&>(dialog).confirm());
        });
        actions_of(window)->rename_entry("uid=asmith," + PEOPLE);
        // The message names the new RDN without its parent. Cutting at ",ou=" and not at the first
        // comma matters for the second row: "uid=Smith\, John" would otherwise shrink to
        // "uid=Smith\".
        QCOMPARE(shown(m_ui.prompts()).last(),
                 "information | Information | Eintrag erfolgreich umbenannt zu:\n" +
                     new_dn.section(",ou=", 0, 0));
        // The old value went with the old name.
        QCOMPARE(utf8_texts(m_ui.slapd.values(new_dn, "uid")), QStringList{value});
        // The view stays on the renamed entry, whose DN the server writes in a form of its own.
        QVERIFY(tree_of(window)->currentItem());
        const QString shown_dn = tree_of(window)->currentItem()->data(0, LdapTreeWidget::DN_ROLE).toString();
        // Comparing the DN as a string would fail when the server picks another valid escape form,
        // so the unescaped value and the parent are compared separately.
        QCOMPARE(first_rdn_value(shown_dn), value);
        QCOMPARE(parent_dn(shown_dn), PEOPLE);
    }

    void rename_prefills_the_unescaped_value_and_ignores_no_change() {
        // The DN escapes the comma while the cn line does not. The dialog has to show the second
        // form, or confirming it unchanged would look like a new value.
        QVERIFY(
            add("dn: cn=Smith\\, John," + PEOPLE + "\nobjectClass: person\ncn: Smith, John\nsn: Smith\n"));
        MainWindow& window = connected();
        m_ui.prompts().answer_dialog([](QDialog& dialog) {
            QCOMPARE(child<QLineEdit>(dialog, "rdn_value")->text(), QStringLiteral("Smith, John"));
            QVERIFY(static_cast<RenameDialog&>(dialog).confirm());
        });
        // The server's own counter is read before the action and compared afterwards. This shows
        // that no request was sent, which an unchanged entry alone would not prove.
        const int modrdns = m_ui.slapd.operations_initiated("Modrdn");
        actions_of(window)->rename_entry("cn=Smith\\, John," + PEOPLE);
        // The one call is the rename dialog itself, so no success message follows a rename that
        // changed nothing.
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.slapd.operations_initiated("Modrdn"), modrdns);
    }

    // The naming attribute changes from uid to cn, proposed with the entry's cn; the old uid value
    // stays in the entry unless the user lets it go.
    void rename_changes_the_naming_attribute_data() {
        // "keep" drives the check box in the dialog, and "uids" is what the entry's uid attribute
        // must hold afterwards.
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QStringList>("uids");
        QTest::newRow("keep the old value") << true << QStringList{"asmith"};
        QTest::newRow("drop the old value") << false << QStringList{};
    }
    void rename_changes_the_naming_attribute() {
        QFETCH(bool, keep);
        QFETCH(QStringList, uids);
        MainWindow& window = connected();
        m_ui.prompts().answer_dialog([keep](QDialog& dialog) {
            auto& rename = static_cast<RenameDialog&>(dialog);
            // Switching the attribute replaces the proposed value: the field held the uid before
            // and must now hold the entry's cn.
            rename.attribute_box()->setCurrentText(QStringLiteral("cn"));
            QCOMPARE(rename.value_field()->text(), QStringLiteral("Anna Smith"));
            QVERIFY(rename.keep_box()->isChecked());
            // The box starts out checked, so a single click is what clears it.
            if (!keep)
                rename.keep_box()->click();
            QVERIFY(rename.confirm());
        });
        actions_of(window)->rename_entry("uid=asmith," + PEOPLE);
        const QString new_dn = "cn=Anna Smith," + PEOPLE;
        QVERIFY(!m_ui.slapd.entry_exists("uid=asmith," + PEOPLE));
        // In the "drop" row uid was the old naming value and has no other, so the list comes back
        // empty.
        QCOMPARE(utf8_texts(m_ui.slapd.values(new_dn, "uid")), uids);
        // cn already held the new RDN value before the rename, and it must not appear twice.
        QCOMPARE(utf8_texts(m_ui.slapd.values(new_dn, "cn")), QStringList{"Anna Smith"});
    }

    void move_through_the_picker_checks_the_parent_first() {
        MainWindow& window = connected();
        // Taken once for both refused attempts below, and compared after the second.
        const int modrdns = m_ui.slapd.operations_initiated("Modrdn");
        // A typed parent that does not exist: said in German, the picker stays open, nothing sent.
        m_ui.prompts().answer_dialog([this](QDialog& dialog) {
            auto& picker = static_cast<DnPickerDialog&>(dialog);
            // The picker starts on the current parent of the entry to be moved.
            QCOMPARE(picker.dn_field()->text(), PEOPLE);
            picker.dn_field()->setText(QStringLiteral("ou=nowhere,dc=example,dc=org"));
            QVERIFY(!picker.confirm());
            QVERIFY(picker.isVisible());
            QCOMPARE(shown(m_ui.prompts()).last(),
                     QStringLiteral("warning | Fehler | Der Eintrag 'ou=nowhere,dc=example,dc=org' existiert "
                                    "nicht.\n\nBitte wählen Sie einen vorhandenen Eintrag aus."));
        });
        actions_of(window)->move_entry(SlapdFixture::JDOE_DN);
        // Below itself: refused before anything is sent.
        m_ui.prompts().answer_dialog([](QDialog& picker) {
            // The picker accepts this, since ou=people exists. The refusal comes from move_entry()
            // once the dialog has closed, because there the target is compared with the entry
            // being moved.
            child<QLineEdit>(picker, "dn_field")->setText(PEOPLE);
            QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
        });
        actions_of(window)->move_entry(PEOPLE);
        QCOMPARE(shown(m_ui.prompts()).last(),
                 QStringLiteral(
                     "critical | Fehler | Ein Eintrag kann nicht unter sich selbst verschoben werden."));
        QCOMPARE(m_ui.slapd.operations_initiated("Modrdn"), modrdns);
        QVERIFY(m_ui.slapd.entry_exists(SlapdFixture::JDOE_DN));

        // Chosen in the tree, which opened down to the current parent.
        m_ui.prompts().calls.clear();
        // The earlier prompts were cleared above, and this third attempt is the one that really
        // moves the entry.
        m_ui.prompts().answer_dialog([](QDialog& dialog) {
            auto& picker = static_cast<DnPickerDialog&>(dialog);
            // The tree reaches the current parent after the dialog is already open, so the check
            // runs the event loop until there is a current item.
            QTRY_VERIFY(picker.tree()->currentItem());
            QCOMPARE(picker.tree()->currentItem()->data(0, Qt::UserRole).toString(), PEOPLE);
            // Takes the first sibling by position. The text check that follows fails if another
            // unit ever sorts before ou=groups, before a wrong target can be chosen.
            QTreeWidgetItem* groups = picker.tree()->currentItem()->parent()->child(0);
            QCOMPARE(groups->text(0), QStringLiteral("ou=groups"));
            picker.tree()->setCurrentItem(groups);
            // Choosing in the tree writes the DN into the text field.
            QCOMPARE(picker.dn_field()->text(), QStringLiteral("ou=groups,dc=example,dc=org"));
            QVERIFY(picker.confirm());
        });
        actions_of(window)->move_entry(SlapdFixture::JDOE_DN);
        QVERIFY(m_ui.slapd.entry_exists("uid=jdoe,ou=groups,dc=example,dc=org"));
        // The selection follows the entry to its new place, so the window does not stay on a DN
        // that is gone.
        QCOMPARE(tree_of(window)->currentItem()->data(0, LdapTreeWidget::DN_ROLE).toString(),
                 QStringLiteral("uid=jdoe,ou=groups,dc=example,dc=org"));
    }

    // The question says what goes, counted before asking: neither a leaf nor a subtree leaves a
    // failed delete in the audit log that the user never saw, and "Nein" sends nothing.
    void delete_says_how_many_entries_go() {
        // ou=people now has four entries below it: jdoe, asmith, ou=sub and cn=deep. Deleting
        // asmith first leaves the three that the later question must name.
        QVERIFY(add(SUBTREE));
        MainWindow& window = connected();
        // The log may already hold records, so the check at the end skips this many and looks at
        // what this test added.
        const qsizetype audited = get_audit_logger().count();
        m_ui.prompts().answer(QMessageBox::Yes);
        actions_of(window)->delete_entry("uid=asmith," + PEOPLE);
        QCOMPARE(shown(m_ui.prompts()),
                 QStringList({"question | Eintrag löschen | Möchten Sie den Eintrag 'uid=asmith," + PEOPLE +
                                  "' wirklich löschen?",
                              "information | Information | Eintrag 'uid=asmith," + PEOPLE +
                                  "' erfolgreich gelöscht."}));
        // Pressing Enter without reading must not delete anything, so "Nein" is the default for a
        // leaf as well as for a subtree.
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        QVERIFY(!m_ui.slapd.entry_exists("uid=asmith," + PEOPLE));

        m_ui.prompts().calls.clear();
        // Read after asmith is gone, so that this first delete does not count against the refused
        // one.
        const int deletes = m_ui.slapd.operations_initiated("Delete");
        m_ui.prompts().answer(QMessageBox::No);
        actions_of(window)->delete_entry(PEOPLE);
        QCOMPARE(shown(m_ui.prompts()), QStringList{"question | Eintrag löschen | Möchten Sie den Eintrag '" +
                                                    PEOPLE + "' und 3 Untereinträge wirklich löschen?"});
        QCOMPARE(m_ui.prompts().calls.first().default_button, QMessageBox::No);
        QCOMPARE(m_ui.slapd.operations_initiated("Delete"), deletes);

        m_ui.prompts().answer(QMessageBox::Yes);
        actions_of(window)->delete_entry(PEOPLE);
        QVERIFY(!m_ui.slapd.entry_exists(PEOPLE));
        QVERIFY(!tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        const QList<AuditEntry> records = get_audit_logger().entries().mid(audited);
        // One record for asmith, three for the entries below ou=people and one for ou=people
        // itself.
        QCOMPARE(records.size(), 5);
        for (const AuditEntry& record : records)
            QVERIFY2(record.operation == u"delete" && record.success, qPrintable(record.dn));
        // An LDAP server refuses to delete an entry that still has children, so the subtree goes
        // from the bottom up and its top entry comes last.
        QCOMPARE(records.last().dn, PEOPLE);
    }

    // Another administrator adds an entry below the subtree while the question waits: the delete
    // stops there, says what is gone and what is left, and the tree shows what is left.
    void subtree_delete_failing_part_way_says_what_is_left() {
        QVERIFY(add(SUBTREE));
        MainWindow& window = connected();
        const QString sub = "ou=sub," + PEOPLE;
        // The callback runs while the question is open, after the entries were counted. cn=late is
        // therefore missing from the count of four, and it blocks the delete of ou=sub.
        m_ui.prompts().answer(QMessageBox::Yes, [this, sub] {
            QVERIFY(add("dn: cn=late," + sub + "\nobjectClass: person\ncn: late\nsn: late\n"));
        });
        actions_of(window)->delete_entry(PEOPLE);
        const QString report = shown(m_ui.prompts()).last();
        // Of the four counted entries jdoe, asmith and cn=deep are gone, and ou=sub is the one
        // left; cn=late is not counted. The check covers just the start of the text, because the
        // server's own message follows.
        QVERIFY2(report.startsWith("critical | Fehler | Fehler beim Löschen des Eintrags '" + PEOPLE +
                                   "'.\n\nGelöscht: 3 Untereinträge von 4.\n"
                                   "Noch vorhanden: der Eintrag selbst und 1 Untereintrag.\n\n"
                                   "Fehler bei '" +
                                   sub + "':\n"),
                 qPrintable(report));
        QVERIFY(!m_ui.slapd.entry_exists(SlapdFixture::JDOE_DN));
        QVERIFY(m_ui.slapd.entry_exists(sub));
        QVERIFY(!tree_of(window)->find_item(SlapdFixture::JDOE_DN));
        QVERIFY(tree_of(window)->find_item(sub));
        // The window never added this entry itself, so finding it shows that the tree was read
        // again from the server after the failure.
        QVERIFY(tree_of(window)->find_item("cn=late," + sub));
    }

    // A move takes the subtree along: the question says so and counts it; a leaf moves unasked.
    void move_says_that_the_subtree_moves_along() {
        QVERIFY(add(SUBTREE));
        MainWindow& window = connected();
        // Queues one answer for the next picker. The DN is captured by value because the inner
        // lambda runs after pick() has returned, when a reference to a temporary argument would
        // dangle.
        const auto pick = [this](const QString& dn) {
            m_ui.prompts().answer_dialog([dn](QDialog& picker) {
                child<QLineEdit>(picker, "dn_field")->setText(dn);
                QVERIFY(static_cast<DnPickerDialog&>(picker).confirm());
            });
        };
        // Answers are queued in the order the prompts appear: the picker first, then the question.
        // That makes the question calls.at(1), after the picker at 0.
        pick("ou=groups,dc=example,dc=org");
        m_ui.prompts().answer(QMessageBox::No);
        actions_of(window)->move_entry("ou=sub," + PEOPLE);
        QCOMPARE(
            m_ui.prompts().calls.at(1).text,
            "Der Eintrag 'ou=sub," + PEOPLE +
                "' hat 1 Untereintrag, der wird mit verschoben.\n\n"
                "Möchten Sie ihn mit allen Untereinträgen nach 'ou=groups,dc=example,dc=org' verschieben?");
        // After "Nein" the child is still at its old place, so the second attempt starts from the
        // same state.
        QVERIFY(m_ui.slapd.entry_exists("cn=deep,ou=sub," + PEOPLE));

        pick("ou=groups,dc=example,dc=org");
        m_ui.prompts().answer(QMessageBox::Yes);
        actions_of(window)->move_entry("ou=sub," + PEOPLE);
        QVERIFY(m_ui.slapd.entry_exists("cn=deep,ou=sub,ou=groups,dc=example,dc=org"));

        m_ui.prompts().calls.clear();
        pick("ou=groups,dc=example,dc=org");
        actions_of(window)->move_entry("uid=asmith," + PEOPLE);
        QVERIFY(m_ui.slapd.entry_exists("uid=asmith,ou=groups,dc=example,dc=org"));
        // For a leaf the prompt right after the picker is already the success message, so no
        // question came between them.
        QCOMPARE(m_ui.prompts().calls.at(1).kind, QStringLiteral("information"));
    }

    // F2 renames the current entry; Shift+F10 and the menu key open the tree's context menu at it.
    void keyboard_rename_and_context_menu() {
        MainWindow& window = connected();
        window.show();
        // Key events depend on focus, and focus needs a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(choose(window, SlapdFixture::JDOE_DN));
        tree_of(window)->setFocus();
        QTest::keyClick(tree_of(window), Qt::Key_F2);
        // value(0) gives an empty string when no prompt was recorded, so a dead F2 key fails the
        // comparison instead of crashing. section() keeps the first three fields: kind, title and
        // dialog name.
        QCOMPARE(shown(m_ui.prompts()).value(0).section(" | ", 0, 2),
                 QStringLiteral("dialog | Eintrag umbenennen | rename_dialog"));
        // The rename dialog was the active window for a moment.
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        tree_of(window)->setFocus();
        // The menu itself would wait for a click: the request is what the test sees.
        disconnect(view_of(window), &DirectoryView::context_menu_requested, nullptr, nullptr);
        QSignalSpy menus(view_of(window), &DirectoryView::context_menu_requested);
        QTest::keyClick(tree_of(window), Qt::Key_F10, Qt::ShiftModifier);
        QTest::keyClick(tree_of(window), Qt::Key_Menu);
        // One request for each of the two keys, and the argument is the DN of the current entry.
        QCOMPARE(menus.size(), 2);
        QCOMPARE(menus.first().first().toString(), SlapdFixture::JDOE_DN);
    }

    // "Bulk-Operationen..." takes the selected entries; with one entry chosen it offers the
    // entries below it instead.
    void bulk_operations_from_the_menu() {
        MainWindow& window = connected();
        QVERIFY(choose(window, PEOPLE));
        QString below;
        QStringList dns;
        // The dialog is gone once trigger() returns, so its state is copied out here. The cast to
        // a reference throws if some other dialog opens.
        const auto capture = [&below, &dns](QDialog& dialog) {
            const auto& bulk = dynamic_cast<BulkOperationsDialog&>(dialog);
            below = bulk.below_edit->text();
            dns = bulk.entry_dns();
        };
        QAction* action = window.findChild<QAction*>("bulk_operations_action");
        m_ui.prompts().answer_dialog(capture);
        action->trigger();
        // With one entry chosen, its DN goes into the "below" field and the list of entries stays
        // empty, so the chosen entry itself is not taken as a target.
        QCOMPARE(below, PEOPLE);
        QVERIFY(dns.isEmpty());
        view_of(window)->set_selected_dns({SlapdFixture::JDOE_DN, ADMINS});
        m_ui.prompts().answer_dialog(capture);
        action->trigger();
        QCOMPARE(dns, (QStringList{SlapdFixture::JDOE_DN, ADMINS}));
    }

    // At 1024×700 the tree's type column stays in sight next to the name, until the user drags
    // the name column wider; every detail tab can be reached.
    void small_window_keeps_the_type_column_in_sight() {
        MainWindow& window = connected();
        window.resize(1024, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(choose(window, SlapdFixture::JDOE_DN));
        QTreeWidget* tree = tree_of(window);
        // The two widths must fit the viewport, which is narrower than the widget when a frame or
        // scroll bar takes space. On failure the three numbers are printed.
        QVERIFY2(tree->columnWidth(0) + tree->columnWidth(1) <= tree->viewport()->width(),
                 qPrintable(QStringLiteral("%1 + %2 > %3")
                                .arg(tree->columnWidth(0))
                                .arg(tree->columnWidth(1))
                                .arg(tree->viewport()->width())));
        QVERIFY(details_of(window)->findChild<QTabWidget*>("detail_category_tabs")->usesScrollButtons());
        // Stands in for the user's drag. The window is then made narrower, which would shrink the
        // name column again if the automatic fit were still active.
        tree->header()->resizeSection(0, 500);
        window.resize(1000, 700);
        QCoreApplication::processEvents();
        QCOMPARE(tree->columnWidth(0), 500);
    }

    // A selection of many entries (Shift+Down, 200 times) reads none of them and records none in
    // "Zuletzt"; the details say how many are selected. Back to one entry, that one is read.
    void selecting_many_entries_reads_nothing() {
        // With jdoe and asmith there are 203 entries below ou=people. Starting at the first, 200
        // steps select 201 of them and leave two, so the plain Down key at the end still reaches a
        // new entry.
        QVERIFY(m_ui.slapd.add_people(PEOPLE, 201, QStringLiteral("many")));
        MainWindow& window = connected();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        view_of(window)->set_expanded(PEOPLE, true);
        QVERIFY(choose(window, view_of(window)->child_dns(PEOPLE).first()));
        // Taken after the first entry was chosen, so that entry is already counted. The limit of
        // 1000 keeps the list from being cut and hiding a wrongly recorded entry.
        const int recent = get_recent_favorites_manager().get_recent(1000).size();
        tree_of(window)->setFocus();
        for (int i = 0; i < 200; ++i)
            QTest::keyClick(tree_of(window), Qt::Key_Down, Qt::ShiftModifier);
        QVERIFY(details_loaded(window));
        QCOMPARE(view_of(window)->selected_dns().size(), 201);
        QCOMPARE(get_recent_favorites_manager().get_recent(1000).size(), recent);
        // No single entry is shown while many are selected, so the entry chosen at the start must
        // be cleared from the details too.
        QVERIFY(!view_of(window)->shown_entry());
        QCOMPARE(child<QLabel>(window, "detail_name")->text(), QStringLiteral("201 Einträge ausgewählt"));
        // One entry again: read and recorded.
        QTest::keyClick(tree_of(window), Qt::Key_Down);
        QVERIFY(details_loaded(window));
        QCOMPARE(view_of(window)->selected_dns().size(), 1);
        QVERIFY(view_of(window)->shown_entry());
        QCOMPARE(get_recent_favorites_manager().get_recent(1000).size(), recent + 1);
    }

    // Imported entries show in the tree at once: below the nearest parents the tree holds.
    void imported_entries_show_in_the_tree() {
        MainWindow& window = connected();
        // Three records for two cases: uid=neu has a parent the tree already holds, while cn=x
        // sits below ou=team, which arrives in the same import and so is new to the tree itself.
        m_ui.prompts().answer_dialog([](QDialog& dialog) {
            auto& import = dynamic_cast<LdifImportDialog&>(dialog);
            import.editor->setPlainText(
                "dn: uid=neu," + PEOPLE +
                "\nobjectClass: account\nuid: neu\n\n"
                "dn: ou=team,dc=example,dc=org\nobjectClass: organizationalUnit\nou: team\n\n"
                "dn: cn=x,ou=team,dc=example,dc=org\nobjectClass: organizationalRole\ncn: x\n");
            import.import_ldif();
        });
        // The handler is just queued at this point; the import runs inside show_ldif_import().
        QVERIFY(!tree_of(window)->find_item("uid=neu," + PEOPLE));
        window.show_ldif_import();
        QVERIFY(tree_of(window)->find_item("uid=neu," + PEOPLE));
        QVERIFY(tree_of(window)->find_item("cn=x,ou=team,dc=example,dc=org"));
    }

    void single_entry_export_is_accepted_by_ldapadd() {
        MainWindow& window = connected();
        QTemporaryDir dir;
        const QString path = dir.filePath("jdoe.ldif");
        // Answers the file dialog with this path. The directory is removed with all its content
        // when the test returns.
        m_ui.prompts().answer_text(path);
        actions_of(window)->export_entry(SlapdFixture::JDOE_DN);
        QCOMPARE(m_ui.prompts().calls.first().kind, QStringLiteral("get_save_file"));
        QCOMPARE(m_ui.prompts().calls.last().text, "Eintrag erfolgreich exportiert:\n" + path);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.startsWith("# Exportiert am "));
        QVERIFY(text.contains("\n# Von: ldap://127.0.0.1:"));
        const QList<ldif::Record> records = ldif::parse(text);
        // The comment lines at the top must not be taken for a record of their own.
        QCOMPARE(records.size(), 1);
        // The server maintains values like entryUUID and createTimestamp itself and refuses them
        // in an add request, so the export must leave them out. The lookup ignores case, as
        // attribute names do in LDAP.
        for (const char* name :
             {"memberOf", "entryDN", "entryUUID", "createTimestamp", "structuralObjectClass"})
            QVERIFY2(!records.first().attributes.contains_ci(name), qPrintable(name));
        QVERIFY(records.first().attributes.contains("jpegPhoto"));

        // ldapadd takes the file as it is (into the other suffix, where jdoe does not exist yet).
        QByteArray copy = text;
        // Just the DN is changed, so the rest of the file reaches ldapadd exactly as exported.
        copy.replace("dn: uid=jdoe,ou=people,dc=example,dc=org", "dn: uid=jdoe,ou=people,dc=example,dc=com");
        QVERIFY2(m_ui.slapd.ldap_add(QString::fromUtf8(copy)), qPrintable(m_ui.slapd.error()));
        // Comparing the stored values of both entries shows that the photo's bytes survive the way
        // through base64 and back.
        QCOMPARE(m_ui.slapd.values("uid=jdoe,ou=people,dc=example,dc=com", "jpegPhoto"),
                 m_ui.slapd.values(SlapdFixture::JDOE_DN, "jpegPhoto"));
    }

    void set_password_is_written_at_once_and_binds() {
        MainWindow& window = connected();
        QString hint;
        m_ui.prompts().answer_dialog([&](QDialog& dialog) {
            // Copied out because the dialog no longer exists when the text is checked.
            hint = child<QLabel>(dialog, "hint_label")->text();
            child<QLineEdit>(dialog, "password_input")->setText("Neu-Passwort 42!");
            child<QLineEdit>(dialog, "confirm_input")->setText("Neu-Passwort 42!");
            dialog.accept();
        });
        actions_of(window)->change_password(SlapdFixture::JDOE_DN);
        // The password goes to the server without a separate save, so the hint must not tell the
        // user to save.
        QVERIFY(!hint.contains("Speichern"));
        QCOMPARE(window.statusBar()->currentMessage(), "Passwort für " + SlapdFixture::JDOE_DN + " geändert");
        // A second, independent connection binds as jdoe with the new password, which proves the
        // change on the server and not just in the window.
        LDAPClient bound(m_ui.slapd.user_params(SlapdFixture::JDOE_DN, "Neu-Passwort 42!"));
        QVERIFY(bound.is_authenticated());
    }

    void group_members_list_dns_and_user_names_sorted() {
        MainWindow& window = connected();
        // The members come from the attributes passed in, not from the server. The user names are
        // given out of order and the DN sits in another attribute, so the expected list shows one
        // sort over both: "anna", "uid=jdoe,...", "zed".
        const AttributeMap attributes{{"memberUid", {LdapValue("zed"), LdapValue("anna")}},
                                      {"member", {LdapValue(SlapdFixture::JDOE_DN)}}};
        QStringList listed;
        QString title;
        m_ui.prompts().answer_dialog([&](QDialog& dialog) {
            title = dialog.windowTitle();
            const auto* list = child<QListWidget>(dialog, "member_list");
            for (int row = 0; row < list->count(); ++row)
                listed.append(list->item(row)->text());
        });
        actions_of(window)->show_group_members(ADMINS, attributes);
        QCOMPARE(title, QStringLiteral("Mitglieder von cn=admins"));
        QCOMPARE(listed, (QStringList{"anna", SlapdFixture::JDOE_DN, "zed"}));
        // Without any members a message takes the place of the dialog, so the two calls together
        // leave exactly two prompts.
        actions_of(window)->show_group_members(ADMINS, {});
        QCOMPARE(shown(m_ui.prompts()),
                 (QStringList{"dialog | Mitglieder von cn=admins | group_members_dialog",
                              "information | Information | Diese Gruppe hat keine Mitglieder."}));
    }

    void refresh_subtree_shows_new_children_and_leaves_the_rest() {
        MainWindow& window = connected();
        // Both item pointers are kept across the refresh on purpose. The one for ou=people is used
        // again afterwards, so refresh_subtree() must keep that item and change just what is below
        // it.
        QTreeWidgetItem* groups = tree_of(window)->find_item("ou=groups,dc=example,dc=org");
        QTreeWidgetItem* people = tree_of(window)->find_item(PEOPLE);
        const int people_children = people->childCount();
        // One new entry on each side, so the same refresh can be checked for what it shows and for
        // what it must leave alone. The member line is there because groupOfNames requires at
        // least one.
        QVERIFY(add("dn: uid=later," + PEOPLE +
                    "\nobjectClass: account\nuid: later\n\n"
                    "dn: cn=later,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: later\n"
                    "member: " +
                    SlapdFixture::JDOE_DN + "\n"));
        view_of(window)->refresh_subtree(PEOPLE);
        QCOMPARE(people->childCount(), people_children + 1);
        QVERIFY(people->isExpanded());
        QVERIFY(tree_of(window)->find_item("uid=later," + PEOPLE));
        QVERIFY(!tree_of(window)->find_item("cn=later,ou=groups,dc=example,dc=org"));
        // The same pointer as before means that ou=groups was not rebuilt; an equal DN would not
        // tell the difference.
        QCOMPARE(tree_of(window)->find_item("ou=groups,dc=example,dc=org"), groups);
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Teilbaum aktualisiert"));
    }
};

// Supplies main() and the application object that widgets need. The class with Q_OBJECT is
// declared in a source file, so the generated moc code has to be included after it or the program
// would not link.
QTEST_MAIN(TestMainWindowEntries)
#include "test_main_window_entries.moc"
