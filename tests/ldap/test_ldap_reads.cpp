// Reads: search with its defaults, scopes and limits, paged search with the program's own page
// counting, get_entry with the membership augmentation, and the three kinds of values.

#include "ldap/client.h"
#include "ldap/client_internal.h"
#include "ldap/paged_read.h"
#include "ldap/posix_ids.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QSet>
#include <QSslCertificate>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

namespace {

// The fixture's directory holds two trees, dc=example,dc=org and dc=example,dc=com. Most tests
// read the first through m_admin. Tests that need the second set base_dn on their own
// ConnectionParams.
const QString PEOPLE = QStringLiteral("ou=people,dc=example,dc=org");
const QString OTHER_PEOPLE = QStringLiteral("ou=people,dc=example,dc=com");
// Parentheses are legal in a DN but are syntax in a search filter, so a group lookup for this
// entry finds its groups only if the DN is escaped on its way into the filter.
const QString MILLER_DN = QStringLiteral("cn=Miller (Jr.),ou=people,dc=example,dc=com");

// Keeps the order and any duplicates of the result, so callers can compare positions or, as the
// alias test does, count how often one DN was delivered.
QStringList dns(const QList<EntryRecord>& entries) {
    QStringList result;
    for (const EntryRecord& entry : entries)
        result.append(entry.dn);
    return result;
}

} // namespace

// QtTest runs each private slot as a test: initTestCase() once, init() before every test function
// and data row, cleanupTestCase() at the end. Tests share one server and one admin client. init()
// resets the server's data, which is why several tests can each add ou=bulk without removing it.
// Nothing resets the client, so a test that changes a setting on m_admin has to put it back
// itself. Tests that need another identity or base DN build a local LDAPClient.
class TestLdapReads : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Has to come before the client is made, because admin_params() takes the connection data
        // from this fixture.
        QUORVIA_REQUIRE_SLAPD(m_slapd);
        m_admin = std::make_unique<LDAPClient>(m_slapd.admin_params());
    }
    void cleanupTestCase() {
        // The client goes first, so its connection is closed while the server is still running.
        m_admin.reset();
        m_slapd.stop();
    }
    // A failure here keeps QtTest from running the test that follows, so no test works on data
    // left over from an earlier one.
    void init() { QVERIFY2(m_slapd.reset_data(), qPrintable(m_slapd.error())); }

    void search_defaults_to_the_base_dn_and_all_attributes() {
        // Both messages have to be announced before the search that logs them. ignoreMessage()
        // also works as a check: QtTest fails the test if an announced message never arrives.
        QTest::ignoreMessage(
            QtInfoMsg,
            "Suche im LDAP mit Basis-DN 'dc=example,dc=org', Filter '(uid=jdoe)' und Bereich 'subtree'");
        QTest::ignoreMessage(QtInfoMsg, "1 Ergebnisse gefunden");
        // The empty base stands for the client's own base DN, and the scope left out for subtree,
        // as the announced log text shows.
        const QList<EntryRecord> found = m_admin->search(QString(), QStringLiteral("(uid=jdoe)"));
        QCOMPARE(dns(found), QStringList{SlapdFixture::JDOE_DN});
        // Refers into found, which therefore has to stay alive and unchanged until the last check.
        const AttributeMap& attributes = found.first().attributes;
        // User attributes first, in the order stored, then the operational ones.
        QCOMPARE(attributes.keys().first(), QStringLiteral("objectClass"));
        // An LDAP server sends operational attributes only when they are asked for, so finding
        // them here shows that a search without an attribute list requests them too.
        for (const char* name :
             {"createTimestamp", "modifyTimestamp", "creatorsName", "entryUUID", "entryCSN",
              "structuralObjectClass", "hasSubordinates", "subschemaSubentry", "memberOf"})
            QVERIFY2(attributes.contains(QString::fromLatin1(name)), name);
        // Fourteen digits are four for the year and two each for month, day, hour, minute and
        // second, and Z marks UTC. A fraction of a second or a numeric offset would not match.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{14}Z$"))
                    .match(attributes.first_text(QStringLiteral("createTimestamp")))
                    .hasMatch());
        // The list comparison also covers the order, so the same two groups the other way round
        // would fail.
        QCOMPARE(attributes.texts(QStringLiteral("memberOf")),
                 (QStringList{QStringLiteral("cn=admins,ou=groups,dc=example,dc=org"),
                              QStringLiteral("cn=devs,ou=groups,dc=example,dc=org")}));
        QCOMPARE(m_admin->last_result().description, QStringLiteral("success"));
    }

    // Runs once for each row of scopes_data(). The attribute name "1.1" asks the server for no
    // attributes at all, which is enough where only entries are counted.
    void scopes() {
        QFETCH(QString, scope);
        QFETCH(int, count);
        QCOMPARE(
            m_admin
                ->search(PEOPLE, QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("1.1")}, scope)
                .size(),
            count);
    }
    // The column names and types have to match the QFETCH calls in scopes(). The plain string
    // literals in the rows are stored as QString, so they fit the first column.
    void scopes_data() {
        QTest::addColumn<QString>("scope");
        QTest::addColumn<int>("count");
        // The counts fit together: base finds only ou=people itself (1), onelevel only its
        // children (2), and subtree both (1 + 2 = 3).
        QTest::newRow("base") << "base" << 1;
        QTest::newRow("onelevel") << "onelevel" << 2;
        QTest::newRow("subtree") << "subtree" << 3;
        // "one" is not taken as short for "onelevel", which would give 2, and raises no error: it
        // falls back to the widest scope and gives 3.
        QTest::newRow("unknown name counts as subtree") << "one" << 3;
    }

    void values_keep_the_server_order() {
        // The request names member before cn, yet the keys are expected as cn, then member: the
        // order comes from the answer and not from the request. The attribute the entry lacks gets
        // no key, not even one with an empty list.
        const QList<EntryRecord> found = m_admin->search(
            QStringLiteral("cn=devs,ou=groups,dc=example,dc=org"), QStringLiteral("(objectClass=*)"),
            QStringList{QStringLiteral("member"), QStringLiteral("cn"), QStringLiteral("nonexistent")},
            QStringLiteral("base"));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().attributes.keys(),
                 (QStringList{QStringLiteral("cn"), QStringLiteral("member")}));
        QCOMPARE(
            found.first().attributes.texts(QStringLiteral("member")),
            (QStringList{SlapdFixture::JDOE_DN, QStringLiteral("uid=asmith,ou=people,dc=example,dc=org")}));
    }

    // A plain search does not throw for a missing base. The caller learns the reason only from the
    // result, while search_paged() raises an error in the same case.
    void missing_base_gives_an_empty_list_and_its_result() {
        QCOMPARE(m_admin->search(QStringLiteral("ou=missing,dc=example,dc=org")).size(), 0);
        QCOMPARE(m_admin->last_result().description, QStringLiteral("noSuchObject"));
        // The matched DN is the deepest part of the requested name that exists: for
        // ou=missing,dc=example,dc=org that is dc=example,dc=org.
        QCOMPARE(m_admin->last_result().matched_dn, SlapdFixture::BASE_DN);
    }

    void size_limit_returns_what_arrived_and_names_the_limit() {
        // The limit tested here is the server's for Bob, not the client's own max_search_entries.
        // The entries that arrived before the cut are kept and no exception is thrown, so
        // last_result() is what tells a cut list from a complete one.
        ConnectionParams params = m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient bob(params);
        const QList<EntryRecord> found = bob.search();
        QCOMPARE(found.size(), SlapdFixture::OTHER_SIZE_LIMIT);
        QCOMPARE(bob.last_result().description, QStringLiteral("sizeLimitExceeded"));
        // 4 is the LDAP protocol's number for sizeLimitExceeded.
        QCOMPARE(bob.last_result().code, 4);
    }

    void invalid_filter_is_refused_before_sending() {
        // Reading the counter is itself a search, so its cost is measured first. If the readings
        // are 10, 11 and 12, baseline is 1 and start is 12. A filter refused locally makes the
        // next reading 13, and 13 - 12 equals the baseline, while a filter that was sent would
        // give 2.
        const int before = m_slapd.operations_initiated(QStringLiteral("Search"));
        const int baseline = m_slapd.operations_initiated(QStringLiteral("Search")) - before;
        const int start = m_slapd.operations_initiated(QStringLiteral("Search"));
        try {
            m_admin->search(QString(), QStringLiteral("(cn=a)(cn=b)"));
            QFAIL("invalid filter accepted");
        } catch (const LDAPError& error) {
            QCOMPARE(error.result_name, QStringLiteral("filterError"));
            QCOMPARE(error.message(), QStringLiteral("filterError - Ungültiger Suchfilter: (cn=a)(cn=b)"));
        }
        QCOMPARE(m_slapd.operations_initiated(QStringLiteral("Search")) - start, baseline);
        // The refusal also replaces the last result, although the server never saw the request.
        QCOMPARE(m_admin->last_result().description, QStringLiteral("filterError"));
        // The connection is still good.
        QVERIFY(m_admin->is_connected());
        QCOMPARE(m_admin->search(QString(), QStringLiteral("(uid=jdoe)")).size(), 1);
    }

    // The callback only records what it gets, and the checks follow once the search is over.
    // Sizes, has_more flags and page numbers are compared in order of arrival.
    void paged_search_counts_its_own_pages() {
        QFETCH(int, people);
        QFETCH(QList<int>, sizes);
        QFETCH(QList<bool>, more);
        // The parent has to exist before add_people() can put entries below it.
        QVERIFY(m_slapd.ldap_add(
            QStringLiteral("dn: ou=bulk,dc=example,dc=org\nobjectClass: organizationalUnit\nou: bulk\n")));
        QVERIFY2(m_slapd.add_people(QStringLiteral("ou=bulk,dc=example,dc=org"), people),
                 qPrintable(m_slapd.error()));
        QList<int> got_sizes;
        QList<bool> got_more;
        QList<int> numbers;
        QSet<QString> seen;
        // The call below passes no page size, so the 500 in this message is the default.
        QTest::ignoreMessage(
            QtInfoMsg,
            "Paginierte Suche mit Basis-DN 'ou=bulk,dc=example,dc=org', Filter '(uid=user*)', Page-Size 500");
        m_admin->search_paged(
            [&](LDAPClient::SearchPage&& page) {
                got_sizes.append(int(page.entries.size()));
                got_more.append(page.has_more);
                numbers.append(page.page_number);
                for (const EntryRecord& entry : page.entries)
                    seen.insert(entry.dn);
                // True asks for the next page, false ends the search.
                return true;
            },
            QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
            QStringList{QStringLiteral("uid")});
        QCOMPARE(got_sizes, sizes);
        QCOMPARE(got_more, more);
        QList<int> expected_numbers;
        // Page numbers start at 1 and have no gaps, also when the only page is empty.
        for (int i = 1; i <= sizes.size(); ++i)
            expected_numbers.append(i);
        QCOMPARE(numbers, expected_numbers);
        // Together with the sizes this rules out repeats and losses: 500 + 500 + 200 makes 1200
        // deliveries, and 1200 different DNs means that none came twice.
        QCOMPARE(seen.size(), people);
    }
    void paged_search_counts_its_own_pages_data() {
        QTest::addColumn<int>("people");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<QList<bool>>("more");
        QTest::newRow("1200") << 1200 << QList<int>{500, 500, 200} << QList<bool>{true, true, false};
        // An exact multiple is the edge case: the second page is full, yet has_more is already
        // false and no empty third page follows. The size of a page alone therefore cannot decide
        // has_more.
        QTest::newRow("1000") << 1000 << QList<int>{500, 500} << QList<bool>{true, false};
        // A search without hits still calls the callback once, with an empty page, so callers get
        // their final has_more == false in this case too.
        QTest::newRow("none") << 0 << QList<int>{0} << QList<bool>{false};
    }

    void paged_search_hands_out_pages_while_running() {
        QVERIFY(m_slapd.ldap_add(
            QStringLiteral("dn: ou=bulk,dc=example,dc=org\nobjectClass: organizationalUnit\nou: bulk\n")));
        // 30 entries in pages of 7 would take five pages, so there is plenty left to fetch when
        // the callback stops after the first.
        QVERIFY(m_slapd.add_people(QStringLiteral("ou=bulk,dc=example,dc=org"), 30));
        // Program pages of 7 cut across the server's pages of 7: stopping after the first page
        // means the server saw exactly one page request, not the whole search.
        const int before = m_slapd.operations_initiated(QStringLiteral("Search"));
        int pages = 0;
        m_admin->search_paged(
            [&](LDAPClient::SearchPage&& page) {
                ++pages;
                // For page 1 this is 1 < 1, which is false, so the search ends there. If it went
                // on all the same, the counter in pages would show it.
                return page.page_number < 1;
            },
            QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
            QStringList{QStringLiteral("uid")}, QStringLiteral("subtree"), 7);
        QCOMPARE(pages, 1);
        // One page request (abandoned once the page was full) and the read of the counter.
        QCOMPARE(m_slapd.operations_initiated(QStringLiteral("Search")) - before, 2);
        // Stopping early must not harm the shared connection: the next search has to get all 30
        // entries, with nothing missing or mixed in from the abandoned one.
        QVERIFY(m_admin->is_connected());
        QCOMPARE(m_admin
                     ->search(QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
                              QStringList{QStringLiteral("1.1")})
                     .size(),
                 30);
    }

    // The server keeps one paged search per connection: paged searches of two threads on one
    // client take turns instead of spoiling each other's page requests, and a paged search started
    // from a page callback is refused.
    void paged_searches_of_two_threads_take_turns() {
        QVERIFY(m_slapd.ldap_add(
            QStringLiteral("dn: ou=bulk,dc=example,dc=org\nobjectClass: organizationalUnit\nou: bulk\n")));
        QVERIFY(m_slapd.add_people(QStringLiteral("ou=bulk,dc=example,dc=org"), 40));
        // Returns the number of different DNs, so a page lost to another search shows as less than
        // 40. after_page runs inside the callback, while this search is still under way and holds
        // its turn.
        const auto read_all = [this](int page_size, const std::function<void()>& after_page = {}) {
            QSet<QString> seen;
            m_admin->search_paged(
                [&](LDAPClient::SearchPage&& page) {
                    for (const EntryRecord& entry : page.entries)
                        seen.insert(entry.dn);
                    if (after_page)
                        after_page();
                    return true;
                },
                QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
                QStringList{QStringLiteral("uid")}, QStringLiteral("subtree"), page_size);
            return seen.size();
        };
        // Used on the second thread too, where an exception leaving the thread function would end
        // the whole program. -1 can't be mistaken for a count.
        const auto read_or_fail = [&](int page_size,
                                      const std::function<void()>& after_page = {}) -> qsizetype {
            try {
                return read_all(page_size, after_page);
            } catch (const LDAPError&) {
                return -1;
            }
        };
        // A second thread asks while the first is between its pages, and the first goes on only
        // once the second waits for its turn or (were there no turns) has a page of its own.
        std::atomic<pid_t> second_tid = 0;
        std::atomic<bool> second_had_page = false;
        std::atomic<qsizetype> other = 0;
        std::optional<std::jthread> second;
        const qsizetype own = read_or_fail(2, [&] {
            // Only the first page starts the second thread. On the later pages the optional is
            // already filled, and the first search simply reads on.
            if (second)
                return;
            second.emplace([&] {
                // gettid() names the calling thread, so the id has to be taken inside the new
                // thread and handed out from there.
                second_tid = ::gettid();
                other = read_or_fail(3, [&] { second_had_page = true; });
            });
            // Either condition ends the wait, so the test does not hang if the turns are missing.
            // In that case the two searches mix, and the counts below are what should tell.
            QVERIFY(QTest::qWaitFor(
                [&] { return second_had_page || (second_tid && thread_sleeps_on_lock(second_tid)); }, 10000));
        });
        // Destroying the jthread joins it, so other has its final value before it is compared.
        // This has to come after the first search has returned, because the second thread gets its
        // turn only then.
        second.reset();
        QCOMPARE(own, 40);
        QCOMPARE(other.load(), 40);

        try {
            m_admin->search_paged(
                [&](LDAPClient::SearchPage&&) {
                    // read_all and not read_or_fail: the error has to leave the callback and pass
                    // through the outer search to reach the catch below. Waiting for a turn is no
                    // option here, since the outer search can't finish before its own callback
                    // returns.
                    read_all(5);
                    return true;
                },
                QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
                QStringList{QStringLiteral("uid")}, QStringLiteral("subtree"), 5);
            QFAIL("a paged search ran inside another one");
        } catch (const LDAPError& error) {
            QCOMPARE(error.diagnostic,
                     QStringLiteral("Auf dieser Verbindung läuft bereits eine seitenweise Suche"));
        }
        // Shows that the outer search gave its turn back although it was left by an exception.
        QCOMPARE(read_all(7), 40);

        // A stop while waiting for the turn ends the wait.
        std::stop_source stop;
        // Written by the third thread and read only after its join, so it needs no atomic.
        LdapResult waited;
        bool third_waited = false;
        m_admin->search_paged(
            [&](LDAPClient::SearchPage&&) {
                // Runs while the outer search holds the turn, so the third thread is certain to
                // have to wait for it.
                std::atomic<pid_t> third_tid = 0;
                std::jthread third([&] {
                    third_tid = ::gettid();
                    waited = m_admin->search_paged([](LDAPClient::SearchPage&&) { return true; }, QString(),
                                                   QStringLiteral("(objectClass=*)"), std::nullopt,
                                                   QStringLiteral("subtree"), 5, stop.get_token());
                });
                third_waited =
                    QTest::qWaitFor([&] { return third_tid && thread_sleeps_on_lock(third_tid); }, 10000);
                // The stop has to come before the join. The third thread waits for a turn that is
                // not free until this callback returns, so a join without the stop would wait
                // forever.
                stop.request_stop();
                third.join();
                // One page is enough. Going on would start another third thread on the next page.
                return false;
            },
            QStringLiteral("ou=bulk,dc=example,dc=org"), QStringLiteral("(uid=user*)"),
            QStringList{QStringLiteral("uid")}, QStringLiteral("subtree"), 5);
        // Checked out here, so that the callback reaches the stop and the join whatever the wait
        // gave.
        QVERIFY(third_waited);
        // A cancelled wait is returned as a result and not thrown, just like a search stopped
        // between its pages.
        QCOMPARE(waited.description, QStringLiteral("userCanceled"));
    }

    // Every search reports its own final result; the paged search raises for anything but success
    // or a reached size limit.
    void searches_return_their_final_result() {
        // Filled through the pointer passed to search(), so the caller has the outcome of exactly
        // this call, without asking last_result() of a client that others share.
        LdapResult outcome;
        QCOMPARE(m_admin
                     ->search(QStringLiteral("ou=missing,dc=example,dc=org"),
                              QStringLiteral("(objectClass=*)"), std::nullopt, QStringLiteral("subtree"),
                              &outcome)
                     .size(),
                 0);
        QCOMPARE(outcome.description, QStringLiteral("noSuchObject"));
        try {
            m_admin->search_paged([](LDAPClient::SearchPage&&) { return true; },
                                  QStringLiteral("ou=missing,dc=example,dc=org"));
            QFAIL("a missing base counted as an empty result");
        } catch (const LDAPError& error) {
            QCOMPARE(error.result_name, QStringLiteral("noSuchObject"));
        }

        ConnectionParams params = m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient bob(params);
        int arrived = 0;
        // Bob's server refuses pages of more than 3 entries: the search asks again with smaller ones.
        const LdapResult cut = bob.search_paged([&](LDAPClient::SearchPage&& page) {
            arrived += int(page.entries.size());
            return true;
        });
        QCOMPARE(cut.description, QStringLiteral("sizeLimitExceeded"));
        QCOMPARE(arrived, SlapdFixture::OTHER_SIZE_LIMIT);
    }

    void whole_directory_counts_say_when_they_are_cut() {
        // Counting and reading are two separate runs over the same tree, so each checks the other.
        const PagedCount all =
            count_all_pages(*m_admin, SlapdFixture::BASE_DN, QStringLiteral("(objectClass=*)"));
        QVERIFY(!all.size_limit_reached);
        QCOMPARE(all.count, qint64(read_all_pages(*m_admin, SlapdFixture::BASE_DN,
                                                  QStringLiteral("(objectClass=*)"), {QStringLiteral("cn")})
                                       .entries.size()));

        ConnectionParams params = m_slapd.user_params(SlapdFixture::BOB_DN, SlapdFixture::BOB_PASSWORD);
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient bob(params);
        const PagedCount cut =
            count_all_pages(bob, SlapdFixture::OTHER_BASE_DN, QStringLiteral("(objectClass=*)"));
        QVERIFY(cut.size_limit_reached);
        // The sign marks the number as a lower bound: Bob's search was cut at 5 entries, so there
        // are at least that many. A complete count has no sign, and its thousands are grouped with
        // a dot in the German way.
        QCOMPARE(count_text(cut.count, cut.size_limit_reached), QStringLiteral("≥ 5"));
        QCOMPARE(count_text(1717, false), QStringLiteral("1.717"));
        // A missing base has to raise an error, since a count of 0 would look like an empty
        // directory.
        QVERIFY_THROWS_EXCEPTION(LDAPError,
                                 count_all_pages(*m_admin, QStringLiteral("ou=missing,dc=example,dc=org"),
                                                 QStringLiteral("(objectClass=*)")));
    }

    // The program's own limits: a cap on what one search keeps, and a stop between entries.
    void searches_can_be_capped_and_stopped() {
        // Three is less than the tree holds: ou=people alone has three entries, and its parent
        // comes on top.
        m_admin->max_search_entries = 3;
        LdapResult outcome;
        QCOMPARE(m_admin
                     ->search(QString(), QStringLiteral("(objectClass=*)"),
                              QStringList{QStringLiteral("1.1")}, QStringLiteral("subtree"), &outcome)
                     .size(),
                 3);
        QCOMPARE(outcome.description, QStringLiteral("sizeLimitExceeded"));
        // The program's cap reports the same description as a limit of the server. Only this
        // message tells the two apart.
        QCOMPARE(outcome.message, QStringLiteral("Mehr als 3 Einträge: Suche vom Programm beendet"));
        // init() resets the server's data but not this shared client, so the cap has to be raised
        // again or the later tests would get three entries at most.
        m_admin->max_search_entries = 2'000'000;

        std::stop_source stop;
        int pages = 0;
        // The callback returns true, so only the stop token can end this search. It is set during
        // the first page, and no second page may follow.
        const LdapResult stopped = m_admin->search_paged(
            [&](LDAPClient::SearchPage&&) {
                ++pages;
                stop.request_stop();
                return true;
            },
            QString(), QStringLiteral("(objectClass=*)"), QStringList{QStringLiteral("1.1")},
            QStringLiteral("subtree"), 2, stop.get_token());
        QCOMPARE(stopped.description, QStringLiteral("userCanceled"));
        QCOMPARE(pages, 1);
        QVERIFY(m_admin->is_connected());
    }

    // A DN that would be cut or changed on its way to the server is refused, never shortened.
    void next_free_id_is_the_highest_in_use_plus_one() {
        const QString base = SlapdFixture::BASE_DN;
        // With the fixture's own data nothing pushes the result above the program's lower bound.
        QCOMPARE(posix_ids::next_free_id(*m_admin, base, QStringLiteral("uidNumber")),
                 posix_ids::FIRST_FREE_ID);
        // The empty line separates two LDIF records, so one call adds both groups. arg() replaces
        // both places marked %1.
        QVERIFY(m_slapd.ldap_add(QStringLiteral("dn: cn=high,%1\nobjectClass: posixGroup\n"
                                                "cn: high\ngidNumber: 10041\n\n"
                                                "dn: cn=low,%1\nobjectClass: posixGroup\n"
                                                "cn: low\ngidNumber: 12\n")
                                     .arg(PEOPLE)));
        // The highest number counts, not the first gap: with 12 and 10041 in use the answer is
        // 10041 + 1 = 10042, and the free numbers in between are passed over.
        QCOMPARE(posix_ids::next_free_id(*m_admin, base, QStringLiteral("gidNumber")), 10042);
        QCOMPARE(posix_ids::holder_of_id(*m_admin, base, QStringLiteral("gidNumber"), 12),
                 QStringLiteral("cn=low,%1").arg(PEOPLE));
        // An empty DN means that nobody holds the number.
        QVERIFY(posix_ids::holder_of_id(*m_admin, base, QStringLiteral("gidNumber"), 13).isEmpty());
    }

    void dn_with_nul_is_refused() {
        // Handled as a C string, this DN would end at the NUL and name uid=jdoe alone, a different
        // entry from the one asked for.
        const QString dn =
            QStringLiteral("uid=jdoe") + QChar(0) + QStringLiteral("x,ou=people,dc=example,dc=org");
        const int before = m_slapd.operations_initiated(QStringLiteral("Search"));
        // The first round goes through get_entry() and the second through search(), as both have
        // to refuse the DN.
        for (int call = 0; call < 2; ++call) {
            try {
                if (call == 0)
                    m_admin->get_entry(dn);
                else
                    m_admin->search(dn);
                QFAIL("a DN with NUL was sent");
            } catch (const LDAPError& error) {
                QCOMPARE(error.result_name, QStringLiteral("invalidDNSyntax"));
                // The error text shows the NUL as the escape \00, so the message itself is not cut
                // at that place.
                QVERIFY2(error.diagnostic.contains(QStringLiteral("uid=jdoe\\00x")),
                         qPrintable(error.diagnostic));
            }
        }
        QCOMPARE(m_slapd.operations_initiated(QStringLiteral("Search")) - before, 1); // the counter read only
    }

    // Values and DNs arrive exactly as sent: a leading byte order mark stays, and DN bytes that
    // are not UTF-8 come back as escapes that name the same bytes.
    void values_and_dns_keep_every_byte() {
        const QByteArray with_bom = QByteArray("\xEF\xBB\xBF") + "Notiz";
        // The double colon marks a base64 value in LDIF, which carries the byte order mark
        // unchanged through the text form.
        QVERIFY(
            m_slapd.ldap_modify(QStringLiteral("dn: %1\nchangetype: modify\nreplace: description\n"
                                               "description:: %2\n")
                                    .arg(SlapdFixture::JDOE_DN, QString::fromLatin1(with_bom.toBase64()))));
        const std::optional<EntryRecord> jdoe = m_admin->get_entry(SlapdFixture::JDOE_DN);
        QVERIFY(jdoe);
        const LdapValue description = jdoe->attributes.value(QStringLiteral("description")).first();
        QVERIFY(description.is_text());
        // The mark is three bytes in UTF-8 but one character in the QString, so the eight bytes
        // sent become 1 + 5 = 6 characters.
        QCOMPARE(description.text().size(), 6);
        QCOMPARE(description.to_bytes(), with_bom);

        // \xc3\xa9 is valid UTF-8 and becomes one é. The bytes ff and fe can't occur in UTF-8, so
        // each of them turns into its own escape.
        const QByteArray raw("cn=caf\xc3\xa9 \xff\xfe,dc=x");
        QCOMPARE(ldap_client_detail::decode_dn(raw.constData(), size_t(raw.size())),
                 QStringLiteral("cn=café \\ff\\fe,dc=x"));
        // The literal is split because the c of "cn" is a hex digit and would be read as part of
        // \xBF. Three bytes of mark and four of "cn=a" make the length 7, and the mark as one
        // character plus four makes 5.
        QCOMPARE(ldap_client_detail::decode_dn("\xEF\xBB\xBF"
                                               "cn=a",
                                               7)
                     .size(),
                 5);
    }

    // Aliases and referral objects are entries: reads as stored see them themselves (also the
    // subtree count of a delete), a search as people expect it follows the alias and leaves the
    // referral object out.
    void aliases_and_referral_objects_by_view() {
        const QString alias = "cn=jdoe-alias," + PEOPLE;
        const QString referral = QStringLiteral("ou=remote,dc=example,dc=org");
        QVERIFY2(m_slapd.ldap_add("dn: " + alias +
                                  "\nobjectClass: alias\nobjectClass: extensibleObject\ncn: jdoe-alias\n"
                                  "aliasedObjectName: " +
                                  SlapdFixture::JDOE_DN + "\n\ndn: " + referral +
                                  "\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\n"
                                  "ref: ldap://other.example.org/ou=remote,dc=example,dc=org\n"),
                 qPrintable(m_slapd.error()));
        // Runs the same search for both views, so any difference between the two lists comes from
        // the view alone.
        const auto found = [this](EntryView view) {
            return dns(m_admin->search(SlapdFixture::BASE_DN, QStringLiteral("(objectClass=*)"),
                                       QStringList{QStringLiteral("1.1")}, QStringLiteral("subtree"), nullptr,
                                       view));
        };
        const QStringList stored = found(EntryView::Stored);
        QVERIFY(stored.contains(alias) && stored.contains(referral));
        // JDOE is also the target of the alias. Following the alias would be a way for the entry
        // to arrive a second time, so a count of 1 shows that the stored view does not follow it.
        QCOMPARE(stored.count(SlapdFixture::JDOE_DN), 1);
        const QStringList followed = found(EntryView::Followed);
        QVERIFY(!followed.contains(alias) && !followed.contains(referral));

        // The last argument switches the membership lookup off, as only the alias object itself
        // matters here.
        const std::optional<EntryRecord> read = m_admin->get_entry(alias, std::nullopt, false);
        QVERIFY(read);
        QCOMPARE(read->dn, alias);
        QCOMPARE(read->attributes.first_text(QStringLiteral("aliasedObjectName")), SlapdFixture::JDOE_DN);
        QVERIFY(m_admin->entry_exists(referral));
        QVERIFY(!m_admin->entry_exists("ou=nowhere," + SlapdFixture::BASE_DN));
        // A delete has to know about the alias, since a parent with an entry still below it can't
        // be removed.
        QVERIFY(subtree_below(*m_admin, PEOPLE).dns.contains(alias));
        // Deletes the referral object itself instead of being sent on to the server it points to.
        QVERIFY(m_admin->delete_entry(referral).ok());
    }

    // The server already keeps memberOf for this entry, so the client must leave the two values as
    // they are and not add its own finds to them.
    void get_entry_keeps_the_server_memberof() {
        QTest::ignoreMessage(
            QtInfoMsg,
            qPrintable(QStringLiteral("Rufe LDAP-Eintrag mit DN '%1' ab").arg(SlapdFixture::JDOE_DN)));
        const std::optional<EntryRecord> entry = m_admin->get_entry(SlapdFixture::JDOE_DN);
        QVERIFY(entry);
        QCOMPARE(entry->dn, SlapdFixture::JDOE_DN);
        QCOMPARE(entry->attributes.value(QStringLiteral("memberOf")).size(), 2);
    }

    // Here get_entry() has to find the groups itself. The client is an admin whose base DN is the
    // second tree, where the expected groups lie.
    void get_entry_adds_memberships_where_the_server_keeps_none() {
        QFETCH(QString, dn);
        QFETCH(QStringList, groups);
        ConnectionParams params = m_slapd.admin_params();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient client(params);
        const std::optional<EntryRecord> entry = client.get_entry(dn);
        QVERIFY(entry);
        // An entry without groups has no memberOf at all, which is not the same as a key with an
        // empty list.
        if (groups.isEmpty())
            QVERIFY(!entry->attributes.contains(QStringLiteral("memberOf")));
        else
            QCOMPARE(entry->attributes.texts(QStringLiteral("memberOf")), groups);
        // The record keeps the server's attributes in front.
        QCOMPARE(entry->attributes.keys().first(), QStringLiteral("objectClass"));
    }
    void get_entry_adds_memberships_where_the_server_keeps_none_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QStringList>("groups");
        QTest::newRow("member") << SlapdFixture::BOB_DN
                                << QStringList{QStringLiteral("cn=staff,ou=groups,dc=example,dc=com")};
        // This entry is in two groups. The expected list fixes their order as well, with staff
        // before owners.
        QTest::newRow("parentheses in the DN, member and uniqueMember")
            << MILLER_DN
            << QStringList{QStringLiteral("cn=staff,ou=groups,dc=example,dc=com"),
                           QStringLiteral("cn=owners,ou=groups,dc=example,dc=com")};
        QTest::newRow("no group") << QStringLiteral("uid=lonely,ou=people,dc=example,dc=com")
                                  << QStringList{};
    }

    void get_entry_without_membership_sends_one_search() {
        ConnectionParams params = m_slapd.admin_params();
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        // Created before the first reading of the counter, so that searches sent while connecting
        // are not counted.
        LDAPClient client(params);
        const int before = m_slapd.operations_initiated(QStringLiteral("Search"));
        // With the membership lookup left on, this entry would need at least one more search to
        // find its group, and the difference would be 3 or more.
        const std::optional<EntryRecord> entry = client.get_entry(SlapdFixture::BOB_DN, std::nullopt, false);
        QVERIFY(entry && !entry->attributes.contains(QStringLiteral("memberOf")));
        QCOMPARE(m_slapd.operations_initiated(QStringLiteral("Search")) - before,
                 2); // the entry + the counter
    }

    void get_entry_of_a_missing_entry() {
        const QString dn = QStringLiteral("uid=ghost,ou=people,dc=example,dc=org");
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Eintrag mit DN '%1' nicht gefunden").arg(dn)));
        // A missing entry is an ordinary answer: an empty optional and a logged warning, with no
        // exception to catch.
        QVERIFY(!m_admin->get_entry(dn));
    }

    void group_memberships_swallow_errors() {
        // A base the server does not have: no groups, no exception.
        ConnectionParams params = m_slapd.admin_params();
        params.base_dn = QStringLiteral("dc=nowhere");
        LDAPClient client(params);
        QCOMPARE(client.get_group_memberships(SlapdFixture::BOB_DN), QStringList());
        // Closes only this test's own client, and m_admin stays connected. The lookup that follows
        // fails before it reaches the server, and the caller sees that only in the log, because
        // the returned list is empty in both cases.
        client.disconnect();
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^Fehler beim Suchen der Gruppenmitgliedschaften: Nicht verbunden$")));
        QCOMPARE(client.get_group_memberships(SlapdFixture::BOB_DN), QStringList());
    }

    // Each value becomes text, bytes or a boolean. With a schema the attribute's syntax decides
    // this and not the look of the value, so "plain text" below stays bytes.
    void value_kinds_with_schema() {
        const std::optional<EntryRecord> jdoe = m_admin->get_entry(SlapdFixture::JDOE_DN);
        QVERIFY(jdoe);
        const LdapValues photo = jdoe->attributes.value(QStringLiteral("jpegPhoto"));
        QCOMPARE(photo.size(), 1);
        QVERIFY(photo.first().is_bytes());
        // The expected bytes come from the fixture and not from the client, so a value damaged by
        // the client can't agree with itself.
        QCOMPARE(photo.first().bytes(),
                 m_slapd.values(SlapdFixture::JDOE_DN, QStringLiteral("jpegPhoto")).first());
        QVERIFY(jdoe->attributes.value(QStringLiteral("cn")).first().is_text());
        QCOMPARE(jdoe->attributes.first_text(QStringLiteral("cn")), QStringLiteral("Jürgen Döe"));
        // userPassword has the Octet String syntax.
        QVERIFY(jdoe->attributes.value(QStringLiteral("userPassword")).first().is_bytes());

        const std::optional<EntryRecord> policy =
            m_admin->get_entry(QStringLiteral("cn=default,ou=policies,dc=example,dc=org"));
        QVERIFY(policy);
        const LdapValue lockout = policy->attributes.value(QStringLiteral("pwdLockout")).first();
        QVERIFY(lockout.is_bool());
        QCOMPARE(lockout.boolean(), true);
        // The text form of a boolean is the spelling LDAP uses, so it can be written back
        // unchanged.
        QCOMPARE(lockout.to_text(), QStringLiteral("TRUE"));
        // Numbers get no kind of their own: the value stays the text "3".
        QCOMPARE(policy->attributes.value(QStringLiteral("pwdMaxFailure")).first(),
                 LdapValue(QStringLiteral("3")));

        const std::optional<EntryRecord> data =
            m_admin->get_entry(QStringLiteral("cn=data,dc=example,dc=com"));
        QVERIFY(data);
        const LdapValues test_data = data->attributes.value(QStringLiteral("quorviaTestData"));
        QCOMPARE(test_data.size(), 2);
        // The explicit length is needed because the value contains a zero byte. Without it the
        // array would end after the first two bytes.
        QCOMPARE(test_data.at(0), LdapValue(QByteArray("\xfe\xff\x00\x01", 4)));
        QCOMPARE(test_data.at(1), LdapValue(QByteArray("plain text")));
    }

    void value_kinds_without_schema() {
        // Anonymous clients do not get the schema: text or bytes is judged by name and bytes.
        const QByteArray der = QSslCertificate::fromPath(m_slapd.ca_cert_path()).first().toDer();
        QVERIFY(m_slapd.ldap_modify(
            QStringLiteral("dn: uid=lonely,ou=people,dc=example,dc=com\nchangetype: modify\n"
                           "add: userCertificate;binary\nuserCertificate;binary:: %1\n")
                .arg(QString::fromLatin1(der.toBase64()))));
        // An empty user and password make the connection anonymous.
        ConnectionParams params = m_slapd.user_params(QString(), QString());
        params.base_dn = SlapdFixture::OTHER_BASE_DN;
        LDAPClient anonymous(params);
        // The precondition for everything below: with a schema the second test value would come
        // back as bytes.
        QVERIFY(!anonymous.schema());

        const std::optional<EntryRecord> data =
            anonymous.get_entry(QStringLiteral("cn=data,dc=example,dc=com"));
        QVERIFY(data);
        const LdapValues test_data = data->attributes.value(QStringLiteral("quorviaTestData"));
        QCOMPARE(test_data.size(), 2);
        QCOMPARE(test_data.at(0), LdapValue(QByteArray("\xfe\xff\x00\x01", 4))); // not UTF-8
        // The same value as in the test with a schema, but here it is text, because the bytes are
        // valid UTF-8 and nothing says otherwise.
        QCOMPARE(test_data.at(1), LdapValue(QStringLiteral("plain text")));

        const std::optional<EntryRecord> lonely =
            anonymous.get_entry(QStringLiteral("uid=lonely,ou=people,dc=example,dc=com"));
        QVERIFY(lonely);
        // The option ;binary is part of the key, so the value is found under the full name.
        const LdapValues certificate = lonely->attributes.value(QStringLiteral("userCertificate;binary"));
        QCOMPARE(certificate.size(), 1);
        QCOMPARE(certificate.first(), LdapValue(der));
        QCOMPARE(lonely->attributes.first_text(QStringLiteral("cn")), QStringLiteral("Lonely"));
    }

private:
    // Declared before the client, so that it is destroyed after it. The client is a pointer
    // because it can be built only when the server's parameters are known.
    SlapdFixture m_slapd;
    std::unique_ptr<LDAPClient> m_admin;
};

// Runs the tests with a QCoreApplication, so they need no display but still have the event loop
// that qWaitFor() uses.
QTEST_GUILESS_MAIN(TestLdapReads)
#include "test_ldap_reads.moc"
