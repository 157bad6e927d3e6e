/*
 * Checks the store of recently visited entries and favorites: order and size of the recent list,
 * matching by exact DN, the bytes of its two JSON files, defaults for absent keys, and files that
 * can't be read or written. Each test gets a fresh TempHome from init(), which cleanup() drops
 * again. What was saved is checked by reading the file or by opening a second store on the same
 * directory. Tests that plant a file do so before constructing the store, so that it is there to
 * be loaded.
 */
#include "stores/recent_favorites_store.h"

#include "support/test_env.h"

namespace {
// Reduces the records to their DNs, so that order and duplicates can be checked without the
// timestamps.
QStringList recent_dns(const QList<RecentEntry>& entries) {
    QStringList dns;
    for (const RecentEntry& entry : entries)
        dns << entry.dn;
    return dns;
}
} // namespace

class TestRecentFavoritesStore : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test and each data row, so files of one run
    // can't leak into the next.
    void init() { m_home = std::make_unique<TempHome>(); }
    void cleanup() { m_home.reset(); }

    void recent_list_keeps_25_newest_and_moves_revisits_to_the_top() {
        RecentFavoritesManager store(m_home->file("cfg"));
        // Adds u0 to u29. The newest 25 stay, which are u29 down to u5, while u0 to u4 drop out.
        for (int i = 0; i < 30; ++i)
            store.add_recent(QStringLiteral("uid=u%1,dc=x").arg(i));
        // Without an argument the call returns at most ten records, though 25 are stored.
        QCOMPARE(store.get_recent().size(), 10);
        QCOMPARE(store.get_recent(100).size(), 25);
        QCOMPARE(store.get_recent(100).first().dn, QStringLiteral("uid=u29,dc=x"));
        QCOMPARE(store.get_recent(100).last().dn, QStringLiteral("uid=u5,dc=x"));

        // A second store sees the same records without an explicit save, so add_recent() has
        // already written them.
        RecentFavoritesManager reread(m_home->file("cfg"));
        QCOMPARE(reread.get_recent(100).size(), 25);

        // The newest comes first, so index i holds u(29 - i) and index 20 is u9, the entry visited
        // again below.
        const QString old_stamp = store.get_recent(100).at(20).timestamp;
        QTest::qWait(5); // a later timestamp
        store.add_recent(QStringLiteral("uid=u9,dc=x"), QStringLiteral("Neun"), QStringLiteral("user"));
        const QList<RecentEntry> after = store.get_recent(100);
        // The size stays 25 because the old record of u9 is removed, so the revisit pushes out no
        // other entry.
        QCOMPARE(after.size(), 25);
        QCOMPARE(after.first().dn, QStringLiteral("uid=u9,dc=x"));
        QCOMPARE(after.first().display_name, QStringLiteral("Neun"));
        QCOMPARE(recent_dns(after).count(QStringLiteral("uid=u9,dc=x")), 1);
        // The stamps are strings. They can be compared as text because the date and time parts run
        // from the year downwards with fixed widths.
        QVERIFY(after.first().timestamp > old_stamp);
        // DNs are compared as exact text
        store.add_recent(QStringLiteral("UID=u9,dc=x"));
        QCOMPARE(recent_dns(store.get_recent(2)), QStringList({"UID=u9,dc=x", "uid=u9,dc=x"}));

        store.clear_recent();
        QVERIFY(store.get_recent().isEmpty());
        // Clearing writes an empty list and does not delete the file.
        QCOMPARE(read_file(store.recent_file()), QByteArray("[]"));
    }

    void favorites() {
        RecentFavoritesManager store(m_home->file("cfg"));
        QVERIFY(store.add_favorite("uid=a,dc=x", "Anna", "user"));
        QVERIFY(store.add_favorite("cn=Team\\, Nord,dc=x"));
        // A known DN is refused, and the stored name and type stay as they were, as the next
        // checks show.
        QVERIFY(!store.add_favorite("uid=a,dc=x", "Andere", "group", QStringLiteral("n")));
        QCOMPARE(store.get_favorites().size(), 2);
        QCOMPARE(store.get_favorites()[0].name, QStringLiteral("Anna"));
        QCOMPARE(store.get_favorites()[0].entry_type, QStringLiteral("user"));
        // the default name is the first RDN; an escaped comma does not end it
        QCOMPARE(store.get_favorites()[1].name, QStringLiteral("cn=Team\\, Nord"));
        QCOMPARE(store.get_favorites()[1].entry_type, QStringLiteral("entry"));
        QVERIFY(store.is_favorite("uid=a,dc=x"));
        QVERIFY(!store.is_favorite("UID=a,dc=x"));

        QVERIFY(store.update_favorite("uid=a,dc=x", QStringLiteral("Anna B."), QStringLiteral("Notiz")));
        // An unknown DN is reported with false and is not added: the favorites still number two
        // before the removal below.
        QVERIFY(!store.update_favorite("uid=zz,dc=x", QStringLiteral("x")));
        QCOMPARE(store.get_favorites()[0].name, QStringLiteral("Anna B."));
        QCOMPARE(store.get_favorites()[0].notes, std::optional<QString>("Notiz"));
        // std::nullopt leaves a field alone, while an empty string is a value: the notes become ""
        // and the name stays.
        QVERIFY(store.update_favorite("uid=a,dc=x", std::nullopt, QString()));
        QCOMPARE(store.get_favorites()[0].notes, std::optional<QString>(QString()));
        QCOMPARE(store.get_favorites()[0].name, QStringLiteral("Anna B."));

        QVERIFY(store.remove_favorite("cn=Team\\, Nord,dc=x"));
        // The same removal a second time finds nothing and returns false.
        QVERIFY(!store.remove_favorite("cn=Team\\, Nord,dc=x"));
        QCOMPARE(RecentFavoritesManager(m_home->file("cfg")).get_favorites().size(), 1);
    }

    void file_bytes() {
        RecentFavoritesManager store(m_home->file("cfg"));
        store.add_favorite("ou=Büro,dc=x", "Büro \"Süd\"", "ou");
        // Sets just the color. The name and notes are passed as nullopt, so the notes are still
        // null in the file.
        store.update_favorite("ou=Büro,dc=x", std::nullopt, std::nullopt, QStringLiteral("#ff0000"));
        store.add_favorite("dc=x");
        store.add_recent("uid=ä,dc=x", {}, "user");
        QCOMPARE(read_file(store.favorites_file()),
                 QByteArray("[\n"
                            "  {\n"
                            "    \"dn\": \"ou=B\\u00fcro,dc=x\",\n"
                            "    \"name\": \"B\\u00fcro \\\"S\\u00fcd\\\"\",\n"
                            "    \"entry_type\": \"ou\",\n"
                            "    \"color\": \"#ff0000\",\n"
                            "    \"notes\": null\n"
                            "  },\n"
                            "  {\n"
                            "    \"dn\": \"dc=x\",\n"
                            "    \"name\": \"dc=x\",\n"
                            "    \"entry_type\": \"entry\",\n"
                            "    \"color\": null,\n"
                            "    \"notes\": null\n"
                            "  }\n"
                            "]"));
        // The time of the visit can't be known beforehand, so it is read back, checked for its
        // form and then put into the expected bytes.
        const QString stamp = store.get_recent().first().timestamp;
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?$")
                     .match(stamp)
                     .hasMatch(),
                 qPrintable(stamp));
        // The pattern above would accept six zeros, but a zero fraction has to be left out
        // together with its point.
        QVERIFY(!stamp.endsWith(".000000"));
        QCOMPARE(read_file(store.recent_file()), QByteArray("[\n"
                                                            "  {\n"
                                                            "    \"dn\": \"uid=\\u00e4,dc=x\",\n"
                                                            "    \"display_name\": \"uid=\\u00e4\",\n"
                                                            "    \"entry_type\": \"user\",\n"
                                                            "    \"timestamp\": \"" +
                                                            stamp.toUtf8() +
                                                            "\"\n"
                                                            "  }\n"
                                                            "]"));
    }

    void records_with_missing_keys_get_defaults() {
        // Only the DN is given. The name then comes from its first RDN, "uid=a", the type is
        // "entry", and a timestamp is filled in.
        write_file(m_home->file("cfg/recent_entries.json"), R"([{"dn": "uid=a,ou=p,dc=x"}])");
        write_file(m_home->file("cfg/favorites.json"), R"([{"dn": "uid=a,ou=p,dc=x", "notes": "n"}])");
        RecentFavoritesManager store(m_home->file("cfg"));
        // value(0) returns a default record for an empty list, so a failed load shows as a failed
        // comparison and not as an access out of range.
        const RecentEntry recent = store.get_recent().value(0);
        QCOMPARE(recent.display_name, QStringLiteral("uid=a"));
        QCOMPARE(recent.entry_type, QStringLiteral("entry"));
        QVERIFY(!recent.timestamp.isEmpty());
        const Favorite favorite = store.get_favorites().value(0);
        QCOMPARE(favorite.name, QStringLiteral("uid=a"));
        QCOMPARE(favorite.notes, std::optional<QString>("n"));
        QCOMPARE(favorite.color, std::nullopt);
    }

    // An unreadable file starts an empty list and is kept as <name>.bak before the next save;
    // the other file is not affected.
    void unreadable_file_is_kept_as_backup() {
        QFETCH(QByteArray, content);
        write_file(m_home->file("cfg/favorites.json"), content);
        write_file(m_home->file("cfg/recent_entries.json"), R"([{"dn": "dc=x"}])");
        // Must be set up before the store is created. Qt Test also fails the test if the announced
        // warning does not come.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Fehler beim Laden der Favoriten: "));
        RecentFavoritesManager store(m_home->file("cfg"));
        QVERIFY(store.get_favorites().isEmpty());
        QCOMPARE(store.get_recent().size(), 1);
        // Loading leaves the broken file as it is. It is replaced at the next save.
        QCOMPARE(read_file(m_home->file("cfg/favorites.json")), content);

        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Unlesbare Datei gesichert als .*favorites.json.bak"));
        // Adding a recent entry writes the favorites too, so this one call both makes the backup
        // and puts "[]" in place of the broken content.
        store.add_recent("dc=y");
        QCOMPARE(read_file(m_home->file("cfg/favorites.json.bak")), content);
        QCOMPARE(read_file(m_home->file("cfg/favorites.json")), QByteArray("[]"));
        QVERIFY(!QFileInfo::exists(m_home->file("cfg/recent_entries.json.bak")));
        store.add_favorite("dc=y"); // the backup is made once
        QCOMPARE(read_file(m_home->file("cfg/favorites.json.bak")), content);
    }
    void unreadable_file_is_kept_as_backup_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("invalid json") << QByteArray("[{\"dn\": \"dc=x\"");
        // Valid JSON of the wrong shape counts as unreadable, just like broken JSON.
        QTest::newRow("object") << QByteArray(R"({"dn": "dc=x"})");
        // One bad record makes the whole file unreadable. Unlike the name or type, a missing DN
        // has no default.
        QTest::newRow("record without dn") << QByteArray(R"([{"name": "x"}])");
        QTest::newRow("name not text") << QByteArray(R"([{"dn": "dc=x", "name": 5}])");
    }

    void write_failure_is_raised() {
        // A plain file stands where a directory is needed, so "blocker/sub" can't be created
        // whatever the user's rights are.
        const QString blocker = m_home->file("blocker");
        write_file(blocker, "x");
        RecentFavoritesManager store(blocker + "/sub");
        // The error comes from the save. Constructing the store on the impossible path, one step
        // earlier, must not throw.
        QVERIFY_THROWS_EXCEPTION(JsonFileError, store.add_recent("dc=x"));
    }

    void process_store_lives_under_home() {
        RecentFavoritesManager& store = get_recent_favorites_manager();
        // Both calls must return the same object, hence the comparison of addresses.
        QCOMPARE(&store, &get_recent_favorites_manager());
        // The path lies under .config although this test does not create that directory.
        QCOMPARE(store.favorites_file(), m_home->file(".config/quorvia/favorites.json"));
        QCOMPARE(store.recent_file(), m_home->file(".config/quorvia/recent_entries.json"));
    }

    void icons() {
        // "computer" and the empty type have no icon of their own and fall back to the one for
        // "entry".
        const QStringList types{"user", "group", "ou", "dc", "entry", "computer", ""};
        QStringList icons;
        for (const QString& type : types)
            icons << entry_type_icon(type);
        QCOMPARE(icons, QStringList({"👤", "👥", "📁", "🌐", "📄", "📄", "📄"}));
    }

private:
    // Held by pointer so that init() can create it and cleanup() can destroy it for each run.
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestRecentFavoritesStore)
#include "test_recent_favorites_store.moc"
