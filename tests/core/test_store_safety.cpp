// What every per-user store shares: private directories and files, backups of unreadable files
// that never replace an earlier backup, JSON nested too deep or files far too large refused as
// unreadable, no file lost on a full disk and no write through a link planted in a store's place.

#include "config.h"
#include "stores/audit_log.h"
#include "stores/connection_manager.h"
#include "stores/recent_favorites_store.h"
#include "stores/search_history.h"
#include "stores/tree_columns_store.h"
#include "stores/user_templates.h"
#include "utils/json_file.h"
#include "utils/paths.h"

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
    if (store == u"search_history.json")
        return SearchHistoryManager::default_dir() + "/search_history.json";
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
    if (store == u"search_history.json") {
        SearchHistoryManager history;
        const bool empty = history.get_history().isEmpty() && history.get_favorites().isEmpty();
        history.add_to_history(QStringLiteral("einfach"),
                               QStringLiteral("(cn=neu%1)").arg(history.get_history().size()),
                               QStringLiteral("dc=x"), QStringLiteral("subtree"));
        return empty;
    }
    if (store == u"user_templates.json") {
        TemplateManager templates;
        const bool empty = templates.templates.isEmpty() ||
                           templates.templates.size() == TemplateManager::default_templates().size();
        UserTemplate added;
        added.name = QStringLiteral("Neu");
        templates.add_template(added);
        return empty;
    }
    qFatal("unknown store");
}

// open_and_save() with what it reported: what was logged and what was thrown.
QStringList open_and_save_reporting(const QString& store) {
    const LogCapture log;
    QStringList reported;
    try {
        open_and_save(store);
    } catch (const std::exception& e) {
        reported << QString::fromUtf8(e.what());
    }
    return log.lines() + reported;
}

const QStringList STORES = {"config.json",         "connections.json",   "audit_log.json",
                            "recent_entries.json", "favorites.json",     "tree_columns.json",
                            "search_history.json", "user_templates.json"};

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
        if (!file.startsWith(m_home->file(".quorvia/")))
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

    // A save that fails for want of space leaves the old file as it was, byte for byte, and says
    // so in German; QSaveFile alone would have put an empty file in its place and reported success.
    void full_disk_keeps_the_old_file_data() { stores_data(); }
    void full_disk_keeps_the_old_file() {
        QFETCH(QString, store);
        const QString file = store_file(*m_home, store);
        open_and_save(store);
        const QByteArray before = read_file(file);
        QVERIFY(before.size() > 64);
        QStringList reported;
        {
            const FileSizeLimit limit(64);
            reported = open_and_save_reporting(store);
        }
        QCOMPARE(read_file(file), before);
        QVERIFY2(!reported
                      .filter("konnte nicht geschrieben werden: Die Datei überschreitet die erlaubte "
                              "Dateigröße; die bisherige Datei bleibt unverändert")
                      .isEmpty(),
                 qPrintable(reported.join('\n')));
        // No temporary file is left beside it.
        QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden),
                 QStringList());
        // With room again the store saves what it holds.
        open_and_save(store);
        QVERIFY(json_file::read(file).has_value());
    }

    // A file far larger than any store is refused unread and kept as a backup.
    void oversized_file_is_refused_and_kept_data() { stores_data(); }
    void oversized_file_is_refused_and_kept() {
        QFETCH(QString, store);
        const QString file = store_file(*m_home, store);
        write_file(file, "[");
        QVERIFY(QFile::resize(file, json_file::MAX_FILE_BYTES + 1));
        const QStringList reported = open_and_save_reporting(store);
        QVERIFY2(!reported.filter("größer als 64 MB").isEmpty(), qPrintable(reported.join('\n')));
        QCOMPARE(QFileInfo(file + ".bak").size(), json_file::MAX_FILE_BYTES + 1);
        QVERIFY(json_file::read(file).has_value());
    }

    // A link put in a store's place is replaced by the store; the file it pointed to, another
    // program's, keeps its content and its mode.
    void planted_link_is_replaced_data() { stores_data(); }
    void planted_link_is_replaced() {
        QFETCH(QString, store);
        const QString file = store_file(*m_home, store);
        const QString victim = m_home->file("fremd/datei.txt");
        write_file(victim, "gehört einem anderen Programm");
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        QVERIFY(QFile::link(victim, file));
        open_and_save(store);
        QCOMPARE(read_file(victim), QByteArray("gehört einem anderen Programm"));
        QCOMPARE(mode_of(victim), 0644);
        QVERIFY(!QFileInfo(file).isSymLink());
        QCOMPARE(mode_of(file), 0600);
        QVERIFY(json_file::read(file).has_value());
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
