// The group hierarchy dialog against a real slapd: the nesting tree with its filter and details,
// effective memberships, the comparison, navigation requests, a failed read and closing while
// the read runs.

#include "ldap/client.h"
#include "ui/group_hierarchy.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include <csignal>

namespace {

// A dialog starts reading the groups in the background as soon as it is constructed, so the tests
// first wait with the QTRY macros and then use its widgets. Clicks are imitated by emitting the
// widgets' own signals. The slots share one slapd with six small groups; the large set goes under
// another suffix to leave that count alone. Tests that freeze or kill the server open a client of
// their own and leave the server running again.
const QString GROUPS = QStringLiteral("ou=groups,dc=example,dc=org");

// For example, group("unix") gives cn=unix,ou=groups,dc=example,dc=org. Both places are filled by
// one arg call, so a percent sign in the name is not taken for a place marker.
QString group(const QString& cn) {
    return QStringLiteral("cn=%1,%2").arg(cn, GROUPS);
}

QStringList texts(const QListWidget* list) {
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result.append(list->item(i)->text());
    return result;
}

QStringList visible_top_level(const QTreeWidget* tree) {
    QStringList result;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (!tree->topLevelItem(i)->isHidden())
            result.append(tree->topLevelItem(i)->text(0));
    return result;
}

} // namespace

class TestGroupHierarchy : public QObject {
    Q_OBJECT

private slots:
    // Four groups are added to admins and devs, which the fixture already has. The text is not
    // indented because a leading blank in LDIF continues the line before, and an empty line ends
    // an entry.
    void initTestCase() {
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        // all ⊃ devs and the posixGroup unix; ring1 ⇄ ring2.
        QVERIFY2(m_slapd.ldap_add(QStringLiteral(R"(dn: cn=unix,ou=groups,dc=example,dc=org
objectClass: posixGroup
cn: unix
gidNumber: 5000
memberUid: jdoe

dn: cn=all,ou=groups,dc=example,dc=org
objectClass: groupOfUniqueNames
cn: all
uniqueMember: cn=devs,ou=groups,dc=example,dc=org
uniqueMember: cn=unix,ou=groups,dc=example,dc=org
uniqueMember: uid=asmith,ou=people,dc=example,dc=org

dn: cn=ring1,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: ring1
member: cn=ring2,ou=groups,dc=example,dc=org

dn: cn=ring2,ou=groups,dc=example,dc=org
objectClass: groupOfNames
cn: ring2
member: cn=ring1,ou=groups,dc=example,dc=org
)")),
                 qPrintable(m_slapd.error()));
        m_client = std::make_shared<LDAPClient>(m_slapd.admin_params());
    }
    // The client goes first, while the server it talks to still runs.
    void cleanupTestCase() {
        m_client.reset();
        m_slapd.stop();
    }

    void tree_details_and_filter() {
        ScriptedPrompts prompts;
        // Destruction runs backwards: the dialog goes first, then the override, then the prompts
        // it refers to.
        PromptsOverride override_prompts(prompts);
        GroupHierarchyDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_COMPARE(dialog.status_label->text(), QStringLiteral("6 Gruppen geladen"));
        QTreeWidget* tree = dialog.hierarchy_tree;
        // devs and unix hang below all. ring1 and ring2 contain each other, so neither is free of
        // a parent; ring1 alone is shown at the top, and the note mentions the cycle.
        QCOMPARE(visible_top_level(tree), (QStringList{QStringLiteral("👥 admins"), QStringLiteral("👥 all"),
                                                       QStringLiteral("👥 ring1")}));
        QVERIFY(!dialog.note_label->isHidden());
        QVERIFY(dialog.note_label->text().contains(QStringLiteral("Zyklus")));
        QTreeWidgetItem* all = tree->topLevelItem(1);
        QCOMPARE(all->text(1), QStringLiteral("groupOfUniqueNames"));
        QCOMPARE(all->text(2), QStringLiteral("3 (2 Gruppen)"));
        QCOMPARE(all->child(1)->text(0), QStringLiteral("👥 unix"));
        QCOMPARE(all->child(1)->text(1), QStringLiteral("posixGroup"));

        emit tree->itemClicked(all, 0);
        QCOMPARE(dialog.name_label->text(), QStringLiteral("👥 all"));
        // The click splits the three member values: the person goes to one list, the two groups to
        // the other.
        QCOMPARE(texts(dialog.members_list), QStringList{QStringLiteral("👤 asmith")});
        QCOMPARE(texts(dialog.nested_list),
                 (QStringList{QStringLiteral("👥 devs"), QStringLiteral("👥 unix")}));
        // A posixGroup names its members by user ID, not by DN; the suffix marks such an entry.
        emit tree->itemClicked(all->child(1), 0);
        QCOMPARE(texts(dialog.members_list), QStringList{QStringLiteral("👤 jdoe (UID)")});

        // A contained group selects its first item in the tree.
        emit tree->itemClicked(all, 0);
        emit dialog.nested_list->itemDoubleClicked(dialog.nested_list->item(0));
        QCOMPARE(tree->currentItem(), all->child(0));
        QCOMPARE(dialog.name_label->text(), QStringLiteral("👥 devs"));

        // The filter ignores case and hides items instead of rebuilding the tree, so the item
        // pointers stay usable. all does not match itself but stays visible and opened as the
        // parent of unix, while its other child is hidden.
        dialog.search_edit->setText(QStringLiteral("UNIX"));
        QCOMPARE(visible_top_level(tree), QStringList{QStringLiteral("👥 all")});
        QVERIFY(all->isExpanded());
        QVERIFY(all->child(0)->isHidden());
        dialog.search_edit->clear();
        QCOMPARE(visible_top_level(tree).size(), 3);
        QVERIFY(prompts.calls.isEmpty());
    }

    void navigation_requests() {
        GroupHierarchyDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_VERIFY(dialog.hierarchy_tree->topLevelItemCount() > 0);
        QSignalSpy spy(&dialog, &GroupHierarchyDialog::navigate_to_dn);
        emit dialog.hierarchy_tree->itemDoubleClicked(dialog.hierarchy_tree->topLevelItem(0), 0);
        QVERIFY(dialog.select_group(group(QStringLiteral("unix"))));
        emit dialog.members_list->itemDoubleClicked(dialog.members_list->item(0)); // a plain user ID: nothing
        QVERIFY(dialog.select_group(group(QStringLiteral("admins"))));
        emit dialog.members_list->itemDoubleClicked(dialog.members_list->item(0));
        // Three double clicks, two requests: the first group and the member known by its DN.
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).toString(), group(QStringLiteral("admins")));
        QCOMPARE(spy.at(1).at(0).toString(), SlapdFixture::JDOE_DN);
    }

    void memberships_and_comparison() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        GroupHierarchyDialog dialog(nullptr, m_client, SlapdFixture::BASE_DN);
        QTRY_VERIFY(dialog.group_a_list->count() == 6);

        dialog.calculate_memberships();
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("warning | Fehler | Bitte geben Sie einen Benutzer ein."));
        // The blanks are trimmed and the bare ID is matched against memberUid: jdoe is in unix
        // directly and in all through unix. admins lists the same person by DN and is not found
        // this way.
        dialog.user_edit->setText(QStringLiteral("  jdoe "));
        dialog.calculate_memberships();
        QCOMPARE(dialog.membership_tree->topLevelItemCount(), 2);
        QTreeWidgetItem* first = dialog.membership_tree->topLevelItem(0);
        QCOMPARE(
            QStringList({first->text(0), first->text(1), first->text(2)}),
            (QStringList{QStringLiteral("👥 all"), QStringLiteral("indirekt"), QStringLiteral("unix → all")}));
        QCOMPARE(dialog.membership_tree->topLevelItem(1)->text(2), QStringLiteral("-"));
        QCOMPARE(dialog.status_label->text(), QStringLiteral("1 direkte, 1 indirekte Mitgliedschaften"));
        dialog.user_edit->setText(QStringLiteral("nobody"));
        dialog.calculate_memberships();
        QCOMPARE(dialog.status_label->text(), QStringLiteral("Keine Mitgliedschaften für 'nobody' gefunden"));

        // Lists in cn order: admins, all, devs, ring1, ring2, unix.
        dialog.group_a_list->setCurrentRow(1);
        dialog.compare_groups();
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("warning | Fehler | Bitte wählen Sie zwei Gruppen aus."));
        dialog.group_b_list->setCurrentRow(1);
        dialog.compare_groups();
        QCOMPARE(shown(prompts).last(),
                 QStringLiteral("warning | Fehler | Bitte wählen Sie zwei verschiedene Gruppen."));
        // all is compared with admins, nested members included. jdoe shows up twice: the DN, which
        // reaches all through devs, is in both groups, while the user ID from unix counts as a
        // different member and stays on the A side, with asmith.
        dialog.group_b_list->setCurrentRow(0);
        dialog.compare_groups();
        QCOMPARE(texts(dialog.only_a_list),
                 (QStringList{QStringLiteral("👤 asmith"), QStringLiteral("👤 jdoe")}));
        QCOMPARE(texts(dialog.both_list), QStringList{QStringLiteral("👤 jdoe")});
        QCOMPARE(texts(dialog.only_b_list), QStringList());
        QCOMPARE(dialog.status_label->text(),
                 QStringLiteral("Vergleich: 2 nur in A, 1 in beiden, 0 nur in B"));
    }

    void failed_read_keeps_the_view_and_says_why() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        GroupHierarchyDialog dialog(nullptr, m_client, QStringLiteral("ou=missing,dc=example,dc=org"));
        QTRY_COMPARE(prompts.calls.size(), 1);
        QCOMPARE(prompts.calls.first().kind, QStringLiteral("critical"));
        QVERIFY(prompts.calls.first().text.startsWith(
            QStringLiteral("Fehler beim Laden der Gruppen:\nDie Suchbasis existiert nicht")));
        QVERIFY(dialog.status_label->text().startsWith(QStringLiteral("Fehler: ")));
        QCOMPARE(dialog.hierarchy_tree->topLevelItemCount(), 0);
    }

    void closing_while_loading_drops_the_result() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        // The server is frozen before the dialog exists, so the first read cannot finish and
        // is_loading is certain to hold below.
        QVERIFY(m_slapd.freeze());
        {
            GroupHierarchyDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            QVERIFY(dialog.is_loading());
            // The dialog is not shown, so isVisible would be false; isVisibleTo asks whether the
            // bar would appear with it.
            QVERIFY(dialog.progress_bar->isVisibleTo(&dialog));
            dialog.accept();
            // The worker needs the answer to finish. It arrives after accept and must change
            // neither the tree nor the group list.
            QVERIFY(m_slapd.thaw());
            QVERIFY(settle_background_jobs(dialog));
            QCOMPARE(dialog.hierarchy_tree->topLevelItemCount(), 0);
            QVERIFY(dialog.groups().isEmpty());
        }
        // Events still queued at this point run with the dialog gone; none may open a prompt.
        deliver_posted_events();
        QVERIFY(prompts.calls.isEmpty());
    }

    // Thousands of groups: read, linked and laid out in the worker, the items added in one batch.
    void five_thousand_groups() {
        // Every group holds bob (below the suffix without memberOf upkeep); g1 holds g2..g10, g11 holds
        // g12..g20, and so on.
        QString ldif =
            QStringLiteral("dn: ou=many,dc=example,dc=com\nobjectClass: organizationalUnit\nou: many\n\n");
        // Every tenth group starts a family: for i = 1 the remainder is 0 and g2 to g10 become
        // members, for i = 2 it is 1 and none are added. That makes 500 groups at the top with
        // nine children each.
        for (int i = 1; i <= 5000; ++i) {
            ldif +=
                QStringLiteral("dn: cn=g%1,ou=many,dc=example,dc=com\nobjectClass: groupOfNames\ncn: g%1\n"
                               "member: uid=bob,ou=people,dc=example,dc=com\n")
                    .arg(i);
            if ((i - 1) % 10 == 0)
                for (int child = i + 1; child < i + 10; ++child)
                    ldif += QStringLiteral("member: cn=g%1,ou=many,dc=example,dc=com\n").arg(child);
            ldif += QLatin1Char('\n');
        }
        QVERIFY2(m_slapd.ldap_add(ldif), qPrintable(m_slapd.error()));

        GroupHierarchyDialog dialog(nullptr, m_client, QStringLiteral("ou=many,dc=example,dc=com"));
        QTRY_COMPARE_WITH_TIMEOUT(dialog.status_label->text(), QStringLiteral("5.000 Gruppen geladen"),
                                  60000);
        QCOMPARE(dialog.hierarchy_tree->topLevelItemCount(), 500);
        QCOMPARE(dialog.hierarchy_tree->topLevelItem(0)->childCount(), 9);
        dialog.user_edit->setText(SlapdFixture::BOB_DN);
        dialog.calculate_memberships();
        // bob is reached in g1 directly and again through g2 to g10, yet each group yields one
        // row.
        QCOMPARE(dialog.membership_tree->topLevelItemCount(), 5000);
    }

    // The server dies in the middle of the read: the view says so in German.
    void dropped_connection_during_the_load() {
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        auto client = std::make_shared<LDAPClient>(m_slapd.admin_params());
        const pid_t pid = pid_t(m_slapd.pid());
        // kill with 0 or a negative number could hit whole process groups, so the PID is checked
        // before it is used.
        QVERIFY(pid > 0);
        QVERIFY(m_slapd.freeze());
        {
            GroupHierarchyDialog dialog(nullptr, client, SlapdFixture::BASE_DN);
            QVERIFY(wait_for_unread_request(m_slapd.ldap_port())); // the read is under way
            QVERIFY(dialog.is_loading());
            // SIGKILL cannot be handled, so the server has no chance to answer or end the session;
            // the client just loses the connection.
            QCOMPARE(::kill(pid, SIGKILL), 0);
            QTRY_COMPARE(prompts.calls.size(), 1);
            QVERIFY2(prompts.calls.first().text.startsWith(QStringLiteral(
                         "Fehler beim Laden der Gruppen:\nDie Verbindung zum Server wurde unterbrochen")),
                     qPrintable(prompts.calls.first().text));
            QVERIFY(!dialog.progress_bar->isVisibleTo(&dialog));
        }
        // The slots share the server, so it has to be running again for whatever comes next.
        QVERIFY2(m_slapd.restart(), qPrintable(m_slapd.error()));
    }

private:
    SlapdFixture m_slapd;
    std::shared_ptr<LDAPClient> m_client;
};

QTEST_MAIN(TestGroupHierarchy)
#include "test_group_hierarchy.moc"
