/*
 * Exercises the tree column store against real files: what it holds without a file, the exact
 * bytes it writes, how it fills gaps in an entry and what becomes of a file it cannot read. Each
 * test works in its own temporary home. Most hand the manager an explicit path, and the last one
 * uses the process-wide instance. Load and save failures surface only as log messages, so a test
 * registers the expected message before the call that logs it.
 */
#include "stores/tree_columns_store.h"

#include "support/test_env.h"

class TestTreeColumnsStore : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls init() and cleanup() around every test function and every data row, so no row
    // sees a file or backup left by another.
    void init() { m_home = std::make_unique<TempHome>(); }
    void cleanup() { m_home.reset(); }

    void without_file_the_tree_shows_name_and_object_class() {
        TreeColumnsManager store(m_home->file("cfg/tree_columns.json"));
        QCOMPARE(store.columns, DEFAULT_COLUMNS);
        const QList<TreeColumnConfig> visible = store.get_visible_columns();
        // Two entries in this order: get_visible_columns() keeps the order of the columns list,
        // and the headers below follow it.
        QCOMPARE(visible.size(), 2);
        QCOMPARE(visible[0], TreeColumnConfig("_name", "Name", 250, true));
        QCOMPARE(visible[1], TreeColumnConfig("objectClass", "Objektklasse", 150, true));
        QCOMPARE(store.get_column_headers(), QStringList({"Name", "Objektklasse"}));
        QVERIFY(QDir(m_home->file("cfg")).exists()); // the directory exists from the start
    }

    void file_bytes() {
        TreeColumnsManager store(m_home->file("cfg/tree_columns.json"));
        store.columns = {TreeColumnConfig("_name", "Name", 250),
                         TreeColumnConfig("modifyTimestamp", "Geändert", 90, false)};
        store.save();
        QCOMPARE(read_file(m_home->file("cfg/tree_columns.json")),
                 QByteArray("[\n"
                            "  {\n"
                            "    \"attribute\": \"_name\",\n"
                            "    \"header\": \"Name\",\n"
                            "    \"width\": 250,\n"
                            "    \"visible\": true\n"
                            "  },\n"
                            "  {\n"
                            "    \"attribute\": \"modifyTimestamp\",\n"
                            "    \"header\": \"Ge\\u00e4ndert\",\n"
                            "    \"width\": 90,\n"
                            "    \"visible\": false\n"
                            "  }\n"
                            "]"));
        TreeColumnsManager reread(m_home->file("cfg/tree_columns.json"));
        QCOMPARE(reread.columns, store.columns);
    }

    void missing_keys_get_defaults() {
        write_file(m_home->file("tc.json"),
                   R"([{"attribute": "_name", "header": "Name"}, {"attribute": "mail"},
                                                 {"attribute": "uid", "width": 80, "visible": false}])");
        TreeColumnsManager store(m_home->file("tc.json"));
        // Gaps are filled key by key, not from DEFAULT_COLUMNS: "_name" without a width gets 150
        // here, although the default column has 250. A missing header takes the attribute name, so
        // a bare "mail" entry becomes mail, mail, 150, visible.
        QCOMPARE(store.columns, QList<TreeColumnConfig>({TreeColumnConfig("_name", "Name", 150, true),
                                                         TreeColumnConfig("mail", "mail", 150, true),
                                                         TreeColumnConfig("uid", "uid", 80, false)}));
        QCOMPARE(store.get_column_headers(), QStringList({"Name", "mail"}));
    }

    void unreadable_file_gives_defaults_and_is_kept_as_backup() {
        QFETCH(QByteArray, content);
        const QString path = m_home->file("tc.json");
        write_file(path, content);
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Laden der Spalten-Konfiguration: .+"));
        // The constructor logs the error and falls back to the defaults in memory. The backup is
        // made only by the next save, which reset_to_defaults() triggers below.
        TreeColumnsManager store(path);
        QCOMPARE(store.columns, DEFAULT_COLUMNS);
        QCOMPARE(read_file(path), content); // loading alone changes nothing

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Unlesbare Spalten-Konfiguration gesichert"));
        store.reset_to_defaults();
        QCOMPARE(read_file(path + ".bak"), content);
        QCOMPARE(TreeColumnsManager(path).columns, DEFAULT_COLUMNS);
    }
    void unreadable_file_gives_defaults_and_is_kept_as_backup_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("[{\"attribute\": ");
        QTest::newRow("not a list") << QByteArray(R"({"attribute": "mail"})");
        // Valid JSON with a single value of the wrong type counts as unreadable too: the whole
        // list is dropped for the defaults, not just this entry.
        QTest::newRow("width as text") << QByteArray(R"([{"attribute": "mail", "width": "200"}])");
    }

    void save_failure_is_logged_not_raised() {
        const QString blocker = m_home->file("blocker");
        // A regular file in the directory's place makes the directory impossible to create,
        // whatever rights the test runs with.
        write_file(blocker, "a file where the directory should be");
        TreeColumnsManager store(blocker + "/tree_columns.json");
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression("^Fehler beim Speichern der Spalten-Konfiguration: "));
        store.save();
        QCOMPARE(store.columns, DEFAULT_COLUMNS);
    }

    void process_store_lives_under_home() {
        TreeColumnsManager& store = get_columns_manager();
        // Comparing addresses shows that both calls return one shared object. No other test here
        // calls get_columns_manager(); an earlier call under another home would make the path
        // check depend on when the object settles its path.
        QCOMPARE(&store, &get_columns_manager());
        QCOMPARE(store.config_file(), m_home->file(".config/quorvia/tree_columns.json"));
        store.reset_to_defaults();
        QVERIFY(QFileInfo::exists(m_home->file(".config/quorvia/tree_columns.json")));
    }

private:
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestTreeColumnsStore)
#include "test_tree_columns_store.moc"
