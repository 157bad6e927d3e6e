// Locking and unlocking accounts, moving entries and adding group members from the main window,
// against a real directory server (password policy overlay on dc=example,dc=org, none on
// dc=example,dc=com).

#include "ldap/client.h"
#include "ldap/entry_rules.h"
#include "ui/dashboard.h"
#include "ui/detail_tabs.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_context.h"
#include "support/ui_main_window.h"

#include <QSignalSpy>
#include <QStatusBar>

#include <memory>

namespace {

// These DNs are matched as exact strings against fixture values and prompt texts, so spelling,
// case and spacing have to stay as the fixture's entries have them.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");
const QString ADMINS = QStringLiteral("cn=admins,ou=groups,dc=example,dc=org");
const QString ASMITH_DN = QStringLiteral("uid=asmith,ou=people,dc=example,dc=org");
// Lies under dc=example,dc=com, the database without the password policy overlay. The two refusal
// tests that use it connect as Bob and expect the server to turn the write down.
const QString LONELY_DN = QStringLiteral("uid=lonely,ou=people,dc=example,dc=com");
// Compared in full, once as the logged message and once as the text of the box. A changed line
// break or umlaut in the window's wording breaks both checks, so the text here has to change with
// it.
const QString TWO_CAUSES = QStringLiteral("Konto kann nicht gesperrt werden.\n\n"
                                          "Mögliche Ursachen:\n"
                                          "- Password Policy (ppolicy) Modul nicht aktiv\n"
                                          "- Benutzer hat keine shadowAccount objectClass\n\n"
                                          "Bitte aktivieren Sie das ppolicy-Overlay oder\n"
                                          "fügen Sie shadowAccount zum Benutzer hinzu.");

// Keeps the server's order of values, so comparisons with a list of two members also check that
// the new one comes after the old one.
QStringList texts(const QList<QByteArray>& values) {
    QStringList result;
    for (const QByteArray& value : values)
        result.append(QString::fromUtf8(value));
    return result;
}

} // namespace

// A test builds its window through connected(), triggers an action by emitting the signal of the
// panel or tree, and then compares three things: the recorded prompts, the attributes stored on
// the server, and what the window shows. The exceptions are the last test, which needs a window
// without a connection, and the data-driven one, which calls the membership rule directly.
class TestMainWindowAccounts : public QObject {
    Q_OBJECT

private:
    // Built with client = false: the connection the tests work with is the one the window opens in
    // connected().
    UiTestContext m_ui{UiTestContext::Options{.client = false}};
    // Held by the class rather than by the test function. A failing QVERIFY returns from the test
    // at once, and cleanup() can still take the window down before the context ends the test.
    std::unique_ptr<MainWindow> m_window;

    // Failures end the run through qFatal, because QVERIFY leaves by a plain return and cannot be
    // used in a function that returns a reference. Assigning m_window also destroys a window from
    // an earlier call, so a reference obtained before is invalid afterwards.
    MainWindow& connected(const ConnectionParams& params) {
        m_window = std::make_unique<MainWindow>();
        if (!m_window->connect_to_ldap(params))
            qFatal("connect failed");
        // The dashboard's load after the connect reads too; the tests count their own requests.
        if (!QTest::qWaitFor([this] { return !child<DashboardWidget>(*m_window, "dashboard")->is_loading(); },
                             30000))
            qFatal("dashboard load did not end");
        // Prompts recorded while connecting must not stay in the list: lock() takes the first call
        // as its question, and other tests compare the whole list.
        m_ui.prompts().calls.clear();
        return *m_window;
    }
    // Admin rights by default on the fixture's main base. The refusal tests go to connected()
    // directly, because they need another user.
    MainWindow& connected_as_admin(const QString& base_dn = SlapdFixture::BASE_DN) {
        ConnectionParams params = m_ui.slapd.admin_params();
        params.base_dn = base_dn;
        return connected(params);
    }

    // Flattens the recorded prompts to "kind:text", for example "information:Konto erfolgreich
    // gesperrt.". Title and default button are left out; a test that cares about those reads the
    // calls itself.
    QStringList prompt_texts() const {
        QStringList result;
        for (const ScriptedPrompts::Call& call : m_ui.prompts().calls)
            result.append(call.kind + QLatin1Char(':') + call.text);
        return result;
    }

    // Asks the fixture and not the window's client, so a check of stored values does not depend on
    // the code being tested.
    QStringList values(const QString& dn, const QString& attribute) {
        return texts(m_ui.slapd.values(dn, attribute));
    }

    // Logs the server's message before returning false, since QVERIFY(add(...)) alone would report
    // no more than a false value.
    bool add(const QString& ldif) {
        if (m_ui.slapd.ldap_add(ldif))
            return true;
        qWarning("%s", qPrintable(m_ui.slapd.error()));
        return false;
    }

    // The question of a lock or unlock, answered Yes, and the messages after it.
    QStringList lock(MainWindow& window, const QString& dn, bool lock_it) {
        // The answer has to be scripted first: the question is asked while the signal is being
        // delivered, before the next line returns.
        m_ui.prompts().answer(QMessageBox::Yes);
        // A Qt signal is an ordinary public member function, so calling it runs the connected
        // slots even without the emit keyword.
        details_of(window)->account_status->lock_account_requested(dn, lock_it);
        // Problems come back as a list with one explanatory text. It cannot equal an expected
        // message, so the caller's QCOMPARE fails and prints the reason as the actual value.
        if (!details_loaded(window))
            return {"details still loading"};
        // Guards takeFirst() below, which must not be called on an empty list.
        if (m_ui.prompts().calls.isEmpty())
            return {"nothing asked"};
        // Removes the question, so that what remains is the outcome. The outcome itself stays
        // recorded, which is why a test that calls lock() twice clears the calls in between:
        // otherwise the old "information" entry would be taken for the new question and reported
        // as unexpected.
        const ScriptedPrompts::Call question = m_ui.prompts().calls.takeFirst();
        const QString action = lock_it ? "sperren" : "entsperren";
        // Title and text are checked here for every lock test, including that the question names
        // the DN that was passed in. The callers then compare the outcome alone.
        if (question.kind != "question" || question.title != "Konto " + action + "?" ||
            question.text != "Möchten Sie das Konto wirklich " + action + "?\n\nDN: " + dn)
            return {"unexpected question: " + question.title + " / " + question.text};
        return prompt_texts();
    }

private slots:
    void initTestCase() {
        m_ui.start_home();
        QUORVIA_REQUIRE_SLAPD(m_ui.slapd);
    }
    void cleanupTestCase() { m_ui.stop(); }
    void init() { QVERIFY2(m_ui.begin_test(), qPrintable(m_ui.error())); }
    // The window goes first, while the context it works with is still up; end_test() follows.
    void cleanup() {
        m_window.reset();
        m_ui.end_test();
    }

    // --- Locking and unlocking ---------------------------------------------------------------

    void lock_adds_the_password_policy_lock_where_the_overlay_runs() {
        // The entry is clicked before locking, so that it is both the tree's current item and the
        // entry shown. That lets the test follow the panel from unlocked to locked and back.
        MainWindow& window = connected_as_admin();
        QVERIFY(click(tree_of(window), SlapdFixture::JDOE_DN));
        QVERIFY(details_loaded(window));
        QVERIFY(details_loaded(window));
        QVERIFY(!details_of(window)->account_status->is_locked());

        // Created after the click, so messages from selecting the entry are not recorded. The
        // check further down reads the last message: the reload of the details, which lock() waits
        // for, must not overwrite the lock's text.
        QSignalSpy status(window.statusBar(), &QStatusBar::messageChanged);
        QCOMPARE(lock(window, SlapdFixture::JDOE_DN, true),
                 QStringList{"information:Konto erfolgreich gesperrt."});
        // In the password policy scheme this value marks a lock without end, in contrast to a real
        // time at which failed logins locked the account.
        QCOMPARE(values(SlapdFixture::JDOE_DN, "pwdAccountLockedTime"), QStringList{"000001010000Z"});
        QVERIFY(!status.isEmpty());
        QCOMPARE(status.last().first().toString(), "Konto gesperrt: " + SlapdFixture::JDOE_DN);
        // The current item's details were read again, so the panel shows the lock.
        QVERIFY(details_loaded(window));
        QVERIFY(details_of(window)->account_status->is_locked());

        // Locking again replaces the existing lock time; unlocking removes it.
        m_ui.prompts().calls.clear();
        QCOMPARE(lock(window, SlapdFixture::JDOE_DN, true),
                 QStringList{"information:Konto erfolgreich gesperrt."});
        // One value again, not two: the second lock did not add to the attribute and did not fail
        // because it was already there.
        QCOMPARE(values(SlapdFixture::JDOE_DN, "pwdAccountLockedTime"), QStringList{"000001010000Z"});
        m_ui.prompts().calls.clear();
        QCOMPARE(lock(window, SlapdFixture::JDOE_DN, false),
                 QStringList{"information:Konto erfolgreich entsperrt."});
        // An empty list means the attribute is gone from the entry, not set to some neutral value.
        QVERIFY(values(SlapdFixture::JDOE_DN, "pwdAccountLockedTime").isEmpty());
        QVERIFY(details_loaded(window));
        QVERIFY(!details_of(window)->account_status->is_locked());
    }

    // The lock acts on the entry the details show and the view stays on it, also when the tree's
    // current item is another entry (details shown from a search result, say).
    void lock_keeps_the_view_on_the_entry_shown() {
        MainWindow& window = connected_as_admin();
        // Sets up the mismatch: asmith is current in the tree, while the details are filled by
        // hand with jdoe, read through the window's own client.
        tree_of(window)->setCurrentIndex(tree_of(window)->find_item(ASMITH_DN));
        const std::optional<EntryRecord> jdoe = window.client()->get_entry(SlapdFixture::JDOE_DN);
        QVERIFY(jdoe);
        view_of(window)->show_entry_attributes(*jdoe);

        QCOMPARE(lock(window, SlapdFixture::JDOE_DN, true),
                 QStringList{"information:Konto erfolgreich gesperrt."});
        QCOMPARE(shown_entry(window).dn, SlapdFixture::JDOE_DN);
        QVERIFY(details_loaded(window));
        QVERIFY(details_of(window)->account_status->is_locked());
        // Had the lock used the tree's current item instead of the DN carried by the signal, the
        // marker would have ended up here.
        QVERIFY(values(ASMITH_DN, "pwdAccountLockedTime").isEmpty());
    }

    void lock_refused_by_the_server_shows_the_two_causes() {
        // slapd takes pwdAccountLockedTime even on a database without the overlay once the module
        // is loaded; a user without write rights makes the server refuse the trial add.
        ConnectionParams params = m_ui.slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        MainWindow& window = connected(params);
        // Besides silencing the output, ignoreMessage is a check: Qt Test fails the test if the
        // announced message does not arrive. It must be set up before the action that logs.
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(TWO_CAUSES));
        QCOMPARE(lock(window, LONELY_DN, true), QStringList{"critical:" + TWO_CAUSES});
        // Neither way of locking left a trace: no policy marker and no shadow expiry on the entry.
        QVERIFY(values(LONELY_DN, "pwdAccountLockedTime").isEmpty());
        QVERIFY(values(LONELY_DN, "shadowExpire").isEmpty());
    }

    void shadow_account_lock_and_unlock() {
        QVERIFY(
            add(QStringLiteral("dn: uid=shadow,%1\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
                               "uid: shadow\ncn: Shadow\nsn: Shadow\nshadowExpire: 20000\n")
                    .arg(PEOPLE)));
        const QString dn = "uid=shadow," + PEOPLE;
        MainWindow& window = connected_as_admin();
        // A real expiry date is no lock marker: nothing to unlock.
        QCOMPARE(lock(window, dn, false), QStringList{"information:Keine Änderungen erforderlich."});
        // An unlock without a marker must leave the date alone; clearing it would let the account
        // outlive its real expiry.
        QCOMPARE(values(dn, "shadowExpire"), QStringList{"20000"});

        // The lock keeps the account's own date aside; the unlock puts it back.
        m_ui.prompts().calls.clear();
        QCOMPARE(lock(window, dn, true), QStringList{"information:Konto erfolgreich gesperrt."});
        // shadowExpire counts days from 1 January 1970, so 1 lies long in the past and the account
        // counts as expired.
        QCOMPARE(values(dn, "shadowExpire"), QStringList{"1"});
        // The worked path of the date: 20000 moves from shadowExpire to shadowFlag on locking,
        // shadowExpire becomes 1, and unlocking moves 20000 back and removes shadowFlag.
        QCOMPARE(values(dn, "shadowFlag"), QStringList{"20000"});
        // The entry lives under dc=example,dc=org, where the overlay runs, and is still locked
        // through shadowExpire alone. The shadowAccount class takes precedence over the policy
        // lock.
        QVERIFY(values(dn, "pwdAccountLockedTime").isEmpty());
        m_ui.prompts().calls.clear();
        QCOMPARE(lock(window, dn, false), QStringList{"information:Konto erfolgreich entsperrt."});
        QCOMPARE(values(dn, "shadowExpire"), QStringList{"20000"});
        QVERIFY(values(dn, "shadowFlag").isEmpty());
    }

    void unlock_removes_every_lock_marker_at_once() {
        // The entry starts out with two lock markers, shadowExpire 1 and nsAccountLock true, and
        // without a saved date in shadowFlag.
        QVERIFY(
            add(QStringLiteral("dn: uid=flagged,%1\nobjectClass: inetOrgPerson\nobjectClass: shadowAccount\n"
                               "objectClass: quorviaAccountLock\nuid: flagged\ncn: F\nsn: F\n"
                               "shadowExpire: 1\nnsAccountLock: true\n")
                    .arg(PEOPLE)));
        const QString dn = "uid=flagged," + PEOPLE;
        MainWindow& window = connected_as_admin();
        // Locking an entry that already has shadowExpire 1 reports success and leaves the value as
        // it is.
        QCOMPARE(lock(window, dn, true), QStringList{"information:Konto erfolgreich gesperrt."});
        QCOMPARE(values(dn, "shadowExpire"), QStringList{"1"});
        // The third marker is written by the fixture, since the window does not set it on a
        // shadowAccount. Now the unlock finds three markers together.
        QVERIFY(m_ui.slapd.ldap_modify(
            QStringLiteral("dn: %1\nchangetype: modify\nadd: "
                           "pwdAccountLockedTime\npwdAccountLockedTime: 000001010000Z\n")
                .arg(dn)));
        m_ui.prompts().calls.clear();
        // Taken after the fixture's own modify, which would otherwise be counted as one of the
        // window's.
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        QCOMPARE(lock(window, dn, false), QStringList{"information:Konto erfolgreich entsperrt."});
        // A single request matters because an LDAP modify is applied as a whole or not at all: the
        // account cannot end up with one marker removed and another still in force.
        QCOMPARE(m_ui.slapd.operations_initiated("Modify") - modifies, 1);
        QVERIFY(values(dn, "nsAccountLock").isEmpty());
        QVERIFY(values(dn, "pwdAccountLockedTime").isEmpty());
        // No earlier date was saved, so the unlock writes -1, meaning no expiry. If the lock above
        // had stored the 1 in shadowFlag, the unlock would have put back 1 and the account would
        // still be expired.
        QCOMPARE(values(dn, "shadowExpire"), QStringList{"-1"});
    }

    void unlock_refused_by_the_server() {
        // The marker is needed for the test to reach the server's refusal. Without one the unlock
        // would find nothing to change and would not send a write.
        QVERIFY(add(QStringLiteral(
            "dn: uid=flagged,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
            "objectClass: quorviaAccountLock\nuid: flagged\ncn: F\nsn: F\nnsAccountLock: true\n")));
        const QString dn = QStringLiteral("uid=flagged,ou=people,dc=example,dc=com");
        // Bob may read but not write.
        ConnectionParams params = m_ui.slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = QStringLiteral("ou=people,dc=example,dc=com");
        MainWindow& window = connected(params);
        QTest::ignoreMessage(QtCriticalMsg, "Fehler beim Entsperren des Kontos.");
        QCOMPARE(lock(window, dn, false), QStringList{"critical:Fehler beim Entsperren des Kontos."});
        // The marker is still there, so the error box matches the state on the server.
        QCOMPARE(values(dn, "nsAccountLock"), QStringList{"true"});
    }

    void answering_no_reads_and_writes_nothing() {
        MainWindow& window = connected_as_admin();
        // Reading a counter is itself a search. Between the two figures lie the read for the
        // modify count and one further counter read, which gives the expected difference of 2 when
        // the window sends nothing. A dashboard load still running would spoil this, hence the
        // wait in connected().
        const int searches = m_ui.slapd.operations_initiated("Search");
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        m_ui.prompts().answer(QMessageBox::No);
        // Emitted directly, because lock() would script a Yes.
        details_of(window)->account_status->lock_account_requested(SlapdFixture::JDOE_DN, true);
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        // Only the counter's own read in between.
        QCOMPARE(m_ui.slapd.operations_initiated("Search") - searches, 2);
        QCOMPARE(m_ui.slapd.operations_initiated("Modify"), modifies);
    }

    void lock_of_a_missing_entry() {
        MainWindow& window = connected_as_admin();
        // lock() accepts the outcome after it has seen the question, so this also fixes the order:
        // the user is asked first, and the entry is looked up after the Yes.
        const QString dn = "uid=ghost," + PEOPLE;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable("Eintrag '" + dn + "' nicht gefunden."));
        QCOMPARE(lock(window, dn, true), QStringList{"critical:Eintrag '" + dn + "' nicht gefunden."});
    }

    // --- Moving by drag and drop -------------------------------------------------------------

    void drop_move_leaves_the_moved_entry_selected() {
        MainWindow& window = connected_as_admin();
        emit tree_of(window)->entry_move_requested(SlapdFixture::JDOE_DN, GROUPS);
        // The entry keeps its own RDN and gets a new parent: uid=jdoe leaves ou=people and arrives
        // below ou=groups.
        const QString moved = "uid=jdoe," + GROUPS;
        // The success message is the sole prompt, so an entry without children moves without a
        // question. The list is read right after the emit, which means the move is finished when
        // the signal returns.
        QCOMPARE(prompt_texts(), QStringList{"information:Eintrag erfolgreich verschoben nach:\n" + moved});
        QVERIFY(m_ui.slapd.entry_exists(moved));
        QVERIFY(!tree_of(window)->find_item(SlapdFixture::JDOE_DN).isValid());
        const QModelIndex item = tree_of(window)->find_item(moved);
        QVERIFY(item.isValid());
        // The tree was rebuilt around the new DN. Current item, selection, expanded parent and
        // shown details are checked one by one, because each can go wrong without the others.
        QCOMPARE(tree_of(window)->currentIndex(), item);
        QVERIFY(tree_of(window)->selectionModel()->isSelected(item));
        QVERIFY(tree_of(window)->isExpanded(item.parent()));
        QCOMPARE(shown_entry(window).dn, moved);
    }

    // A dropped entry with entries below: their count is asked before anything moves.
    void drop_move_of_a_subtree_asks_with_its_count() {
        MainWindow& window = connected_as_admin();
        const QString people = "ou=people," + SlapdFixture::BASE_DN;
        // With the No in place, one recorded call afterwards also proves that neither a success
        // nor an error message followed.
        m_ui.prompts().answer(QMessageBox::No);
        emit tree_of(window)->entry_move_requested(people, GROUPS);
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        // The two are jdoe and asmith. The start of the text is compared, and QVERIFY2 prints the
        // actual text when it differs.
        QVERIFY2(m_ui.prompts().calls[0].text.startsWith("Der Eintrag '" + people +
                                                         "' hat 2 Untereinträge, die "
                                                         "werden mit verschoben."),
                 qPrintable(m_ui.prompts().calls[0].text));
        // With No as the default button, pressing Enter by accident does not move a whole branch.
        QCOMPARE(m_ui.prompts().calls[0].default_button, QMessageBox::No);
        QVERIFY(m_ui.slapd.entry_exists(SlapdFixture::JDOE_DN));
    }

    void drop_move_refused_by_the_server() {
        MainWindow& window = connected_as_admin();
        const QString missing = "ou=nowhere," + SlapdFixture::BASE_DN;
        // A pattern rather than the full text, because what follows the result name comes from the
        // server or library. The parent entry does not exist, hence noSuchObject.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler: noSuchObject"));
        emit tree_of(window)->entry_move_requested(SlapdFixture::JDOE_DN, missing);
        QCOMPARE(m_ui.prompts().calls.size(), 1);
        QCOMPARE(m_ui.prompts().calls[0].kind, QStringLiteral("critical"));
        QVERIFY2(m_ui.prompts().calls[0].text.startsWith("Fehler: noSuchObject"),
                 qPrintable(m_ui.prompts().calls[0].text));
        // After the refusal the entry is still at its old DN.
        QVERIFY(m_ui.slapd.entry_exists(SlapdFixture::JDOE_DN));
    }

    // --- Adding members by drag and drop -----------------------------------------------------

    void membership_attribute_by_group_kind_data() {
        // The rows pin down the rule that picks the attribute: posixGroup takes memberUid with the
        // bare RDN value, groupOfUniqueNames takes uniqueMember with the full DN, and other
        // classes take member with the full DN.
        QTest::addColumn<QStringList>("classes");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("value");
        QTest::newRow("posix group") << QStringList{"top", "posixGroup"} << "uid=anna,ou=x"
                                     << "memberUid"
                                     << "anna";
        // Covers two points: class names are compared without regard to case, and the stored value
        // is the value of the first RDN whatever its attribute, here cn instead of uid.
        QTest::newRow("posix group, lower case") << QStringList{"POSIXGROUP"} << "cn=Paul Pan,ou=x"
                                                 << "memberUid"
                                                 << "Paul Pan";
        // "=" needs no escape inside a value (RFC 4514).
        QTest::newRow("= inside the value") << QStringList{"posixGroup"} << "cn=a=b,ou=x"
                                            << "memberUid"
                                            << "a=b";
        // A group with both classes is treated as a posix group although the other class is listed
        // first, so the order of the classes does not decide.
        QTest::newRow("posix group wins") << QStringList{"groupOfUniqueNames", "posixGroup"} << "uid=a,ou=x"
                                          << "memberUid"
                                          << "a";
        QTest::newRow("unique names") << QStringList{"groupOfUniqueNames"} << "uid=a,ou=x"
                                      << "uniqueMember"
                                      << "uid=a,ou=x";
        QTest::newRow("names") << QStringList{"groupOfNames"} << "uid=a,ou=x"
                               << "member"
                               << "uid=a,ou=x";
        QTest::newRow("anything else") << QStringList{"organizationalRole"} << "uid=a,ou=x"
                                       << "member"
                                       << "uid=a,ou=x";
    }
    void membership_attribute_by_group_kind() {
        QFETCH(QStringList, classes);
        QFETCH(QString, user);
        QFETCH(QString, attribute);
        QFETCH(QString, value);
        LdapValues class_values;
        for (const QString& name : classes)
            class_values.append(LdapValue(name));
        // The rule needs nothing but the object classes and the user's DN, so it is called without
        // a window.
        const entry_rules::MembershipChange change =
            entry_rules::membership_change(AttributeMap{{"objectClass", class_values}}, user);
        QCOMPARE(change.attribute, attribute);
        QCOMPARE(change.value, value);
    }

    void drop_adds_a_member_to_each_group_kind() {
        // The unique group gets jdoe as a first member because groupOfUniqueNames must have at
        // least one. Paul Pan has no uid, which makes his cn the value to be stored in the posix
        // group.
        QVERIFY(add(QStringLiteral("dn: cn=Paul Pan,%1\nobjectClass: inetOrgPerson\ncn: Paul Pan\nsn: Pan\n\n"
                                   "dn: cn=posix,%2\nobjectClass: posixGroup\ncn: posix\ngidNumber: 500\n\n"
                                   "dn: cn=unique,%2\nobjectClass: groupOfUniqueNames\ncn: unique\n"
                                   "uniqueMember: %3\n")
                        .arg(PEOPLE, GROUPS, SlapdFixture::JDOE_DN)));
        const QString paul = "cn=Paul Pan," + PEOPLE;
        const QString posix = "cn=posix," + GROUPS;
        const QString unique = "cn=unique," + GROUPS;
        MainWindow& window = connected_as_admin();
        const QString added = QStringLiteral("information:Benutzer erfolgreich zur Gruppe hinzugefügt.");

        emit tree_of(window)->member_add_requested(ASMITH_DN, ADMINS);
        QCOMPARE(prompt_texts(), QStringList{added});
        QCOMPARE(values(ADMINS, "member"), (QStringList{SlapdFixture::JDOE_DN, ASMITH_DN}));

        m_ui.prompts().calls.clear();
        emit tree_of(window)->member_add_requested(paul, posix);
        QCOMPARE(prompt_texts(), QStringList{added});
        // The posix group receives the name from the RDN and not the DN; the two other groups in
        // this test receive the DN.
        QCOMPARE(values(posix, "memberUid"), QStringList{"Paul Pan"});

        // The group is the current item: its details follow.
        QVERIFY(click(tree_of(window), unique));
        QVERIFY(details_loaded(window));
        m_ui.prompts().calls.clear();
        emit tree_of(window)->member_add_requested(ASMITH_DN, unique);
        QCOMPARE(prompt_texts(), QStringList{added});
        // Checked on the server first and then in the details, so a failure tells whether the
        // write or the refresh of the view went wrong.
        QCOMPARE(values(unique, "uniqueMember"), (QStringList{SlapdFixture::JDOE_DN, ASMITH_DN}));
        QCOMPARE(shown_entry(window).attributes.texts("uniqueMember"),
                 (QStringList{SlapdFixture::JDOE_DN, ASMITH_DN}));
    }

    void drop_of_a_member_already_there_writes_nothing() {
        MainWindow& window = connected_as_admin();
        // The counter shows that the duplicate is recognised before a write is sent, and not from
        // an error the server returns for it.
        const int modifies = m_ui.slapd.operations_initiated("Modify");
        emit tree_of(window)->member_add_requested(SlapdFixture::JDOE_DN, ADMINS);
        QCOMPARE(prompt_texts(), QStringList{"information:Der Benutzer ist bereits Mitglied der Gruppe."});
        QCOMPARE(m_ui.slapd.operations_initiated("Modify"), modifies);
    }

    void drop_on_a_missing_group() {
        MainWindow& window = connected_as_admin();
        const QString missing = "cn=ghosts," + GROUPS;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable("Gruppe '" + missing + "' nicht gefunden."));
        emit tree_of(window)->member_add_requested(SlapdFixture::JDOE_DN, missing);
        QCOMPARE(prompt_texts(), QStringList{"critical:Gruppe '" + missing + "' nicht gefunden."});
    }

    void drop_member_refused_by_the_server() {
        // Bob can connect and read here, so the action gets as far as the write, which the server
        // then turns down.
        ConnectionParams params = m_ui.slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        MainWindow& window = connected(params);
        QTest::ignoreMessage(QtCriticalMsg, "Fehler beim Hinzufügen des Mitglieds zur Gruppe.");
        emit tree_of(window)->member_add_requested(LONELY_DN, "cn=staff,ou=groups,dc=example,dc=com");
        QCOMPARE(prompt_texts(), QStringList{"critical:Fehler beim Hinzufügen des Mitglieds zur Gruppe."});
    }

    void actions_need_a_connection() {
        MainWindow window;
        const QString no_connection = QStringLiteral("Keine aktive Verbindung zum LDAP-Server.");
        // One ignoreMessage covers one occurrence, so the message is announced once for each of
        // the three actions below.
        for (int i = 0; i < 3; ++i)
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(no_connection));
        emit details_of(window)->account_status->lock_account_requested(SlapdFixture::JDOE_DN, true);
        emit tree_of(window)->entry_move_requested(SlapdFixture::JDOE_DN, GROUPS);
        emit tree_of(window)->member_add_requested(SlapdFixture::JDOE_DN, ADMINS);
        // Exactly three error boxes and no question: the connection is checked before the user is
        // asked whether to lock the account.
        QCOMPARE(prompt_texts(), QStringList(3, "critical:" + no_connection));
    }
};

// QTEST_MAIN supplies main() with an application object. The moc output has to be included below
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestMainWindowAccounts)
#include "test_main_window_accounts.moc"
