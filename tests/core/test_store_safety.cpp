// What every per-user store shares: private directories and files, backups of unreadable files
// that never replace an earlier backup, and JSON nested too deep refused as unreadable.

#include "config.h"
#include "utils/audit_log.h"
#include "utils/connection_manager.h"
#include "utils/json_file.h"
#include "utils/paths.h"
#include "utils/recent_favorites_store.h"
#include "utils/tree_columns_store.h"

#include "support/test_env.h"

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

constexpr int HOSTILE_DEPTH = 100000;

// The permission bits of a file or directory, -1 when it is missing.
int mode_of(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

QByteArray nested_objects(int depth) {
    return QByteArray("{\"k\": ").repeated(depth) + "1" + QByteArray("}").repeated(depth);
}

QByteArray nested_arrays(int depth) {
    return QByteArray("[").repeated(depth) + QByteArray("]").repeated(depth);
}

// Each store under its per-user path: opening it loads the file, saving writes it.
QString store_file(const TempHome& home, const QString& store) {
    if (store == u"config.json")
        return home.file(".quorvia/config.json");
    return home.file(".config/quorvia/" + store);
}

// Opens the store as the program does and saves once; returns whether it started empty (or
// with its defaults).
bool open_and_save(const QString& store) {
    if (store == u"config.json") {
        Config cfg;
        const bool empty = *cfg.config == Config::defaults();
        cfg.save();
        return empty;
    }
    if (store == u"connections.json") {
        ConnectionManager manager;
        const bool empty = manager.get_connection_names().isEmpty();
        ConnectionParams params;
        params.server = QStringLiteral("ldap://neu");
        if (!manager.save_connection(QStringLiteral("Neu"), params))
            qWarning("save_connection failed");
        return empty;
    }
    if (store == u"audit_log.json") {
        AuditLogger log;
        const bool empty = log.count() == 0;
        log.log(QStringLiteral("add"), QStringLiteral("cn=neu,dc=x"));
        return empty;
    }
    if (store == u"recent_entries.json" || store == u"favorites.json") {
        RecentFavoritesManager manager;
        const bool empty = manager.get_recent().isEmpty() && manager.get_favorites().isEmpty();
        if (store == u"recent_entries.json")
            manager.add_recent(QStringLiteral("cn=neu,dc=x"));
        else // a new one each time: a known favourite is not saved again
            manager.add_favorite(QStringLiteral("cn=neu%1,dc=x").arg(manager.get_favorites().size()));
        return empty;
    }
    if (store == u"tree_columns.json") {
        TreeColumnsManager columns;
        const bool empty = columns.columns.size() == DEFAULT_COLUMNS.size();
        columns.save();
        return empty;
    }
    qFatal("unknown store");
}

const QStringList STORES = {"config.json",         "connections.json", "audit_log.json",
                            "recent_entries.json", "favorites.json",   "tree_columns.json"};

} // namespace

class TestStoreSafety : public QObject {
    Q_OBJECT

private slots:
    void init() { m_home = std::make_unique<TempHome>(); }
    void cleanup() { m_home.reset(); }

    void stores_data() {
        QTest::addColumn<QString>("store");
        for (const QString& store : STORES)
            QTest::newRow(qPrintable(store)) << store;
    }

    // ~/.config/quorvia and ~/.quorvia are the user's alone, and so is every file in them, also
    // under a permissive umask.
    void directories_and_files_are_private_data() { stores_data(); }
    void directories_and_files_are_private() {
        QFETCH(QString, store);
        const mode_t previous = ::umask(002);
        open_and_save(store);
        ::umask(previous);
        const QString file = store_file(*m_home, store);
        QVERIFY(QFileInfo::exists(file));
        QCOMPARE(mode_of(file), 0600);
        QCOMPARE(mode_of(QFileInfo(file).absolutePath()), 0700);
        // A parent the program had to create is private too.
        if (store != u"config.json")
            QCOMPARE(mode_of(m_home->file(".config")), 0700);
    }

    // Directories and files an older version left readable for everyone are narrowed.
    void existing_open_files_are_narrowed_data() { stores_data(); }
    void existing_open_files_are_narrowed() {
        QFETCH(QString, store);
        const QString file = store_file(*m_home, store);
        const QString dir = QFileInfo(file).absolutePath();
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        open_and_save(store);
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        open_and_save(store);
        QCOMPARE(mode_of(file), 0600);
        QCOMPARE(mode_of(dir), 0700);
    }

    // A second broken file does not replace the first backup: each one is kept under its own
    // name, private like the store.
    void second_broken_file_keeps_the_first_backup_data() { stores_data(); }
    void second_broken_file_keeps_the_first_backup() {
        QFETCH(QString, store);
        const QString file = store_file(*m_home, store);
        const QByteArray first = "[{\"erster\": kaputt";
        const QByteArray second = "{\"zweiter\": kaputt";
        const QByteArray third = "kaputt zum dritten";

        write_file(file, first);
        QVERIFY(open_and_save(store));
        QCOMPARE(read_file(file + ".bak"), first);
        QVERIFY(!read_file(file).isEmpty());

        write_file(file, second);
        QVERIFY(open_and_save(store));
        QCOMPARE(read_file(file + ".bak"), first);
        QCOMPARE(read_file(file + ".bak.2"), second);

        write_file(file, third);
        QVERIFY(open_and_save(store));
        QCOMPARE(read_file(file + ".bak"), first);
        QCOMPARE(read_file(file + ".bak.2"), second);
        QCOMPARE(read_file(file + ".bak.3"), third);
        for (const QString& backup : {file + ".bak", file + ".bak.2", file + ".bak.3"})
            QCOMPARE(mode_of(backup), 0600);
        // The store itself works again from the new file.
        QVERIFY(json_file::read(file).has_value());
    }

    // A file nested 100,000 levels deep is refused as unreadable at load and kept as a backup at
    // the next save: no recursion over it at load, copy, merge or save.
    void deeply_nested_file_is_refused_and_kept_data() {
        QTest::addColumn<QString>("store");
        QTest::addColumn<QByteArray>("content");
        for (const QString& store : STORES) {
            QTest::newRow(qPrintable(store + ", objects")) << store << nested_objects(HOSTILE_DEPTH);
            QTest::newRow(qPrintable(store + ", arrays")) << store << nested_arrays(HOSTILE_DEPTH);
        }
    }
    void deeply_nested_file_is_refused_and_kept() {
        QFETCH(QString, store);
        QFETCH(QByteArray, content);
        const QString file = store_file(*m_home, store);
        write_file(file, content);
        QVERIFY(open_and_save(store));
        QCOMPARE(read_file(file + ".bak"), content);
        const std::optional<Json> saved = json_file::read(file);
        QVERIFY(saved.has_value());
        QVERIFY(json_file::depth(*saved) <= json_file::MAX_DEPTH);
    }

    void depth_bound_at_read_and_write() {
        // Exactly the bound is read, one level more is not.
        QCOMPARE(json_file::depth(json_file::parse(nested_arrays(json_file::MAX_DEPTH))),
                 json_file::MAX_DEPTH);
        QCOMPARE(json_file::depth(json_file::parse(nested_objects(json_file::MAX_DEPTH))),
                 json_file::MAX_DEPTH);
        QVERIFY_THROWS_EXCEPTION(JsonFileError, json_file::parse(nested_arrays(json_file::MAX_DEPTH + 1)));
        QVERIFY_THROWS_EXCEPTION(JsonFileError, json_file::parse(nested_objects(json_file::MAX_DEPTH + 1)));
        QCOMPARE(json_file::depth(Json(5)), 0);
        QCOMPARE(json_file::depth(Json::parse(R"([1, {"a": []}, []])")), 3);

        // A value built in memory, 100,000 deep, is refused by write() without recursing.
        Json deep = Json::array();
        Json* innermost = &deep;
        for (int i = 1; i < HOSTILE_DEPTH; ++i) {
            innermost->push_back(Json::array());
            innermost = &innermost->back();
        }
        QCOMPARE(json_file::depth(deep), HOSTILE_DEPTH);
        const QString path = m_home->file("tief.json");
        QVERIFY_THROWS_EXCEPTION(JsonFileError, json_file::write(path, deep, 2));
        QVERIFY(!QFileInfo::exists(path));
    }

    void backup_names_skip_every_name_in_use() {
        const QString path = m_home->file("daten.json");
        QCOMPARE(json_file::keep_as_backup(path), QString()); // nothing to keep
        write_file(path, "a");
        write_file(path + ".bak.2", "alt");
        QCOMPARE(json_file::keep_as_backup(path), path + ".bak");
        write_file(path, "b");
        QCOMPARE(json_file::keep_as_backup(path), path + ".bak.3");
        QCOMPARE(read_file(path + ".bak"), QByteArray("a"));
        QCOMPARE(read_file(path + ".bak.2"), QByteArray("alt"));
        QCOMPARE(read_file(path + ".bak.3"), QByteArray("b"));
        QVERIFY(!QFileInfo::exists(path));
    }

private:
    std::unique_ptr<TempHome> m_home;
};

QTEST_GUILESS_MAIN(TestStoreSafety)
#include "test_store_safety.moc"
