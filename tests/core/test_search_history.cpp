/*
 * Checks the store of past searches and saved filters, which share one JSON file: its exact text,
 * how repeated searches are merged, the limit for each server, replacing and deleting by name, and
 * broken or incomplete files. Each test works in a fresh TempHome. A change is checked in the
 * store that made it, in the file, or in a second store opened on the same directory. filters()
 * and names() shorten records to strings, so that one list comparison covers both order and
 * content.
 */
#include "stores/search_history.h"

#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace {
// Joins the filter and base, the two texts that decide whether a search is a repeat on its server.
// A record without a base ends in a bare "@".
QStringList filters(const QList<SearchHistoryRecord>& records) {
    QStringList result;
    for (const SearchHistoryRecord& record : records)
        result << record.filter + u'@' + record.base_dn;
    return result;
}
// Pairs each name with its filter, so a replaced filter shows up even though the name is the same.
QStringList names(const QList<SavedSearch>& saved) {
    QStringList result;
    for (const SavedSearch& item : saved)
        result << item.name + u'=' + item.filter;
    return result;
}

// The file as written, with raw UTF-8 (moc reads no raw string literals).
const char* EXPECTED_FILE =
    "{\n"
    "  \"history\": [\n"
    "    {\n"
    "      \"type\": \"simple\",\n"
    "      \"filter\": \"(cn=*Jürgen*)\",\n"
    "      \"base_dn\": \"ou=Bücher,dc=x\",\n"
    "      \"scope\": \"onelevel\",\n"
    "      \"result_count\": 3,\n"
    "      \"timestamp\": \"%1\",\n"
    "      \"server\": \"ldap://verzeichnis:389\"\n"
    "    }\n"
    "  ],\n"
    "  \"favorites\": [\n"
    "    {\n"
    "      \"name\": \"Größte \\\"Gruppe\\\"\",\n"
    "      \"type\": \"advanced\",\n"
    "      \"filter\": \"(cn=grüße\\\\2a)\",\n"
    "      \"base_dn\": \"dc=x\",\n"
    "      \"scope\": \"base\",\n"
    "      \"description\": \"für → alle\",\n"
    "      \"created\": \"%2\",\n"
    "      \"server\": \"ldap://verzeichnis:389\"\n"
    "    }\n"
    "  ]\n"
    "}";
} // namespace

class TestSearchHistory : public QObject {
    Q_OBJECT

private slots:
    // The home directory must exist before a test constructs a store, since the store keeps its
    // file inside it.
    void init() { m_home = std::make_unique<TempHome>(); }
    void cleanup() { m_home.reset(); }

    void file_is_written_exactly_with_raw_utf8() {
        SearchHistoryManager store(m_home->file("cfg"));
        store.add_to_history("simple", "(cn=*Jürgen*)", "ou=Bücher,dc=x", "onelevel", 3, "ldap://verzeichnis:389");
        store.add_favorite("Größte \"Gruppe\"", "advanced", "(cn=grüße\\2a)", "dc=x", "base", "für → alle",
                           "ldap://verzeichnis:389");
        // The store sets both timestamps itself, so they are read back and put into the expected
        // text below.
        const SearchHistoryRecord record = store.get_history().first();
        const SavedSearch saved = store.get_favorites().first();
        // The stamp has to parse as an ISO time, yet carry no "Z" at its end.
        QVERIFY(QDateTime::fromString(record.timestamp, Qt::ISODateWithMs).isValid());
        QVERIFY(!record.timestamp.endsWith(u'Z'));
        // arg() with two values fills %1 and %2 in one pass, so the text of the first is not
        // searched for placeholders.
        const QByteArray expected =
            QString::fromUtf8(EXPECTED_FILE).arg(record.timestamp, saved.created).toUtf8();
        QCOMPARE(read_file(store.history_file()), expected);

        // Read back as written, and an empty store writes two empty lists.
        SearchHistoryManager reread(m_home->file("cfg"));
        QCOMPARE(reread.get_history().first().filter, QStringLiteral("(cn=*Jürgen*)"));
        QCOMPARE(reread.get_history().first().result_count, 3);
        QCOMPARE(reread.get_favorites().first().description, QStringLiteral("für → alle"));
        // The second store makes the changes, and the file is read through the path of the first:
        // both stand for the same file.
        reread.clear_history();
        reread.delete_favorite("Größte \"Gruppe\"");
        QCOMPARE(read_file(store.history_file()),
                 QByteArray("{\n  \"history\": [],\n  \"favorites\": []\n}"));
    }

    void history_deduplicates_by_filter_and_base_and_keeps_50() {
        SearchHistoryManager store(m_home->file("cfg"));
        store.add_to_history("advanced", "(cn=a)", "dc=x", "subtree", 1);
        store.add_to_history("advanced", "(cn=b)", "dc=x", "subtree", 1);
        // The newest comes first, so last() is the older record, "(cn=a)", which is replaced
        // below.
        const QString first_stamp = store.get_history().last().timestamp;
        QTest::qWait(5);
        // Same filter and base, other kind and scope: replaces the older record, at the front.
        store.add_to_history("simple", "(cn=a)", "dc=x", "base", 7);
        QCOMPARE(filters(store.get_history()), QStringList({"(cn=a)@dc=x", "(cn=b)@dc=x"}));
        // The record takes over the new count, scope and time, and the old ones are not kept
        // beside it.
        QCOMPARE(store.get_history().first().result_count, 7);
        QCOMPARE(store.get_history().first().scope, QStringLiteral("base"));
        QVERIFY(store.get_history().first().timestamp > first_stamp);
        // Another base, or a filter differing in case, is another search.
        store.add_to_history("advanced", "(cn=a)", "dc=y", "subtree");
        store.add_to_history("advanced", "(CN=a)", "dc=x", "subtree");
        // The order is now (CN=a)@dc=x, (cn=a)@dc=y, (cn=a)@dc=x, (cn=b)@dc=x. Index 1 was added
        // without a count, which is stored as 0.
        QCOMPARE(store.get_history().size(), 4);
        QCOMPARE(store.get_history().at(1).result_count, 0);

        store.clear_history();
        for (int i = 1; i <= 51; ++i)
            store.add_to_history("advanced", QStringLiteral("(uid=u%1)").arg(i), "dc=x", "subtree", i);
        // 51 searches were added, so the oldest, u1, has dropped out and u51 down to u2 remain. A
        // new store reads them, which shows that the file was trimmed too.
        const QList<SearchHistoryRecord> history = SearchHistoryManager(m_home->file("cfg")).get_history();
        QCOMPARE(history.size(), SearchHistoryManager::MAX_HISTORY_ENTRIES);
        QCOMPARE(history.first().filter, QStringLiteral("(uid=u51)"));
        QCOMPARE(history.last().filter, QStringLiteral("(uid=u2)"));
    }

    // Each server has its own history and saved searches; those of an older file (no server) are
    // offered on every server.
    void history_and_saved_searches_per_server() {
        // Records as in an older file: no server, type, base or time. The missing base reads as
        // empty, so filters() gives "(cn=alt)@".
        write_file(m_home->file("cfg/search_history.json"),
                   "{\"history\": [{\"filter\": \"(cn=alt)\"}], "
                   "\"favorites\": [{\"name\": \"Alt\", \"filter\": \"(cn=alt)\"}]}");
        SearchHistoryManager store(m_home->file("cfg"));
        store.add_to_history("advanced", "(cn=a)", "dc=x", "subtree", 1, "ldap://a");
        // The filter and base equal those of the line above, but the server differs, so this is a
        // second record and not a replacement.
        store.add_to_history("advanced", "(cn=a)", "dc=x", "subtree", 2, "ldap://b");
        store.add_favorite("Alle", "advanced", "(cn=*)", "dc=x", "subtree", {}, "ldap://a");
        store.add_favorite("Alle", "advanced", "(uid=*)", "dc=x", "subtree", {}, "ldap://b");
        // The server's own search is newer and comes first, followed by the record without a
        // server.
        QCOMPARE(filters(store.get_history("ldap://a")), QStringList({"(cn=a)@dc=x", "(cn=alt)@"}));
        QCOMPARE(store.get_history("ldap://b").first().result_count, 2);
        // Saved searches stay in the order they were added, so "Alt" from the file comes before
        // "Alle". The filter shows that it is the "Alle" of this server.
        QCOMPARE(names(store.get_favorites("ldap://b")), QStringList({"Alt=(cn=alt)", "Alle=(uid=*)"}));

        // 50 searches a server: a busy server does not push out another's.
        for (int i = 1; i <= 50; ++i)
            store.add_to_history("advanced", QStringLiteral("(uid=u%1)").arg(i), "dc=x", "subtree", i, "ldap://a");
        // Server a now has 51 searches of its own and is cut to 50, which drops "(cn=a)". The
        // extra one is the record without a server, which does not count towards the limit.
        QCOMPARE(store.get_history("ldap://a").size(), SearchHistoryManager::MAX_HISTORY_ENTRIES + 1);
        QCOMPARE(filters(store.get_history("ldap://b")), QStringList({"(cn=a)@dc=x", "(cn=alt)@"}));

        // Clears what server a is offered, including the record without a server. That one is
        // therefore gone from server b as well, as the check below shows.
        store.clear_history("ldap://a");
        // Removes "Alle" of this server alone. Server b keeps its saved search of the same name.
        store.delete_favorite("Alle", "ldap://a");
        const SearchHistoryManager reread(m_home->file("cfg"));
        QCOMPARE(filters(reread.get_history("ldap://a")), QStringList());
        QCOMPARE(filters(reread.get_history("ldap://b")), QStringList({"(cn=a)@dc=x"}));
        QCOMPARE(names(reread.get_favorites("ldap://b")), QStringList({"Alt=(cn=alt)", "Alle=(uid=*)"}));
    }

    void saved_filters_replace_in_place_and_delete_by_name() {
        SearchHistoryManager store(m_home->file("cfg"));
        store.add_favorite("Alle", "advanced", "(objectClass=*)", "dc=x", "subtree");
        store.add_favorite("Gruppen", "advanced", "(objectClass=groupOfNames)", "dc=x", "subtree", "g");
        store.add_favorite("Personen", "advanced", "(objectClass=person)", "dc=x", "subtree");
        // Taken before the replacement. The pause after it makes sure that the new stamp can be
        // later.
        const QString created = store.get_favorites().first().created;
        QTest::qWait(5);
        store.add_favorite("Alle", "simple", "(cn=*)", "dc=y", "onelevel", "neu");
        // The replaced search keeps its first place and does not move to the end.
        QCOMPARE(names(store.get_favorites()),
                 QStringList(
                     {"Alle=(cn=*)", "Gruppen=(objectClass=groupOfNames)", "Personen=(objectClass=person)"}));
        const SavedSearch replaced = store.get_favorites().first();
        QCOMPARE(replaced.base_dn, QStringLiteral("dc=y"));
        QCOMPARE(replaced.scope, QStringLiteral("onelevel"));
        QCOMPARE(replaced.description, QStringLiteral("neu"));
        // Replacing renews the creation time as well and does not keep the first one.
        QVERIFY(replaced.created > created);
        // Names are exact: no trimming, letter case counts.
        store.add_favorite("alle", "advanced", "(cn=x)", "", "subtree");
        QCOMPARE(store.get_favorites().size(), 4);

        const QByteArray before = read_file(store.history_file());
        // With the file gone, its return after the next call proves that deleting an unknown name
        // still saves.
        QFile::remove(store.history_file());
        store.delete_favorite("Unbekannt");
        QCOMPARE(read_file(store.history_file()), before); // still rewritten, list unchanged
        store.delete_favorite("Alle");
        // "alle" survives the deletion of "Alle" because names are compared with their letter
        // case.
        QCOMPARE(names(SearchHistoryManager(m_home->file("cfg")).get_favorites()),
                 QStringList(
                     {"Gruppen=(objectClass=groupOfNames)", "Personen=(objectClass=person)", "alle=(cn=x)"}));
    }

    void unreadable_file_is_kept_as_backup_before_the_next_save_data() {
        QTest::addColumn<QByteArray>("content");
        // The text breaks off inside a record, so it can't be parsed at all. The rows after it are
        // valid JSON with the wrong shape.
        QTest::newRow("not json") << QByteArray("{\"history\": [ {\"filter\": ");
        QTest::newRow("history not a list") << QByteArray("{\"history\": {\"a\": 1}, \"favorites\": []}");
        // A count written as text is not converted: this one field makes the whole file
        // unreadable.
        QTest::newRow("count not a number")
            << QByteArray("{\"history\": [{\"filter\": \"(cn=a)\", \"result_count\": \"3\"}]}");
        QTest::newRow("not an object") << QByteArray("[]");
    }
    void unreadable_file_is_kept_as_backup_before_the_next_save() {
        QFETCH(QByteArray, content);
        const QString dir = m_home->file("cfg");
        QDir().mkpath(dir);
        const QString file = dir + QStringLiteral("/search_history.json");
        write_file(file, content);
        SearchHistoryManager store(dir);
        // Both lists start empty, even in the row where just the history has the wrong shape.
        QVERIFY(store.get_history().isEmpty());
        QVERIFY(store.get_favorites().isEmpty());
        QCOMPARE(read_file(file), content); // nothing written until a change
        // The first change moves the unreadable content to the .bak file, then writes a new file
        // that can be read again.
        store.add_to_history("advanced", "(cn=a)", "dc=x", "subtree", 1);
        QCOMPARE(read_file(file + QStringLiteral(".bak")), content);
        QCOMPARE(SearchHistoryManager(dir).get_history().size(), 1);
        // Only the unreadable file is kept: later saves leave the backup alone.
        store.add_to_history("advanced", "(cn=b)", "dc=x", "subtree", 1);
        QVERIFY(!QFile::exists(file + QStringLiteral(".bak.2")));
    }

    void missing_members_count_as_empty() {
        const QString dir = m_home->file("cfg");
        QDir().mkpath(dir);
        // There is no "history" key and the record has no scope. Neither is an error: the history
        // is empty and the scope becomes "subtree".
        write_file(dir + QStringLiteral("/search_history.json"),
                   "{\"favorites\": [{\"name\": \"A\", \"filter\": \"(cn=a)\"}]}");
        SearchHistoryManager store(dir);
        QVERIFY(store.get_history().isEmpty());
        QCOMPARE(store.get_favorites().size(), 1);
        QCOMPARE(store.get_favorites().first().scope, QStringLiteral("subtree"));
        store.add_to_history("advanced", "(cn=b)", "", "subtree");
        // The file could be read, so there was nothing to back up.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/search_history.json.bak")));
        // Saving a search writes both lists, so the favorite that was loaded must come through
        // unchanged.
        QCOMPARE(SearchHistoryManager(dir).get_favorites().size(), 1);
    }

    void default_location_follows_the_config_directory() {
        // The order of steps matters: while .config does not exist the file belongs in ~/.quorvia,
        // and once it does, a new store uses .config/quorvia.
        QCOMPARE(SearchHistoryManager().history_file(), m_home->file(".quorvia/search_history.json"));
        QVERIFY(QDir().mkpath(m_home->file(".config")));
        QCOMPARE(SearchHistoryManager().history_file(), m_home->file(".config/quorvia/search_history.json"));
        // The test made just .config, so the folder inside it comes from the store.
        QVERIFY(QFileInfo(m_home->file(".config/quorvia")).isDir());
    }

private:
    // Created anew by init() and reset by cleanup(), so the pointer is set while a test runs.
    std::unique_ptr<TempHome> m_home;
};

// A core application is enough here, as the tests open no windows.
QTEST_GUILESS_MAIN(TestSearchHistory)
#include "test_search_history.moc"
