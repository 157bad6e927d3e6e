/*
 * Drives the panel of recent and favourite entries together with a real store in a temporary
 * directory. The tests call the panel's methods, click its lists, or build its context menus
 * without showing them and trigger an entry by its text. Questions raised on the way are answered
 * by ScriptedPrompts. Results are read from the list items and the store, and several tests open a
 * second manager on the same directory to see what was really saved.
 */
#include "stores/recent_favorites_store.h"
#include "ui/prompts.h"
#include "ui/recent_favorites.h"

#include "support/test_env.h"

#include <QApplication>
#include <QClipboard>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// Separators become "-", so one comparison covers wording, order and grouping of a menu.
QStringList action_texts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* action : menu.actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

// Runs the first entry with exactly this text; the effects are there when it returns. If none
// matches, QFAIL marks the test as failed but leaves only this helper.
void trigger(const QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == text) {
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable("no menu entry " + text));
}

QStringList item_texts(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

} // namespace

class TestRecentFavoritesWidget : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // Built from the bottom up, since the panel works on a reference to the store and the
        // store on a directory in the temporary home. cleanup() takes them down in reverse.
        m_home = std::make_unique<TempHome>();
        m_store = std::make_unique<RecentFavoritesManager>(m_home->file("cfg"));
        m_panel = std::make_unique<RecentFavoritesWidget>(*m_store);
        // These lists belong to the panel, so the pointers are valid only until cleanup() destroys
        // it.
        m_recent = m_panel->findChild<QListWidget*>("recent_list");
        m_favorites = m_panel->findChild<QListWidget*>("favorites_list");
        QVERIFY(m_recent && m_favorites);
    }
    void cleanup() {
        m_panel.reset();
        m_store.reset();
        m_home.reset();
    }

    void recent_tab_shows_15_of_the_25_kept_and_revisits_move_up() {
        // Visits u0 to u29, of which only the last is a user; the icons of the first two rows show
        // the difference. With no name given, the first RDN is displayed.
        for (int i = 0; i < 30; ++i)
            m_panel->add_recent_entry(QStringLiteral("uid=u%1,dc=x").arg(i), {}, i == 29 ? "user" : "group");
        QCOMPARE(m_recent->count(), 15);
        QCOMPARE(m_recent->item(0)->text(), QStringLiteral("👤 uid=u29"));
        QCOMPARE(m_recent->item(1)->text(), QStringLiteral("👥 uid=u28"));
        // The newest entry is at the top, so row 14 holds 29 - 14 = u15. The full DN travels in
        // the item's UserRole data.
        QCOMPARE(m_recent->item(14)->data(Qt::UserRole).toString(), QStringLiteral("uid=u15,dc=x"));
        // A second manager reads the saved file: of 30 visits the newest 25 remain, u5 to u29.
        QCOMPARE(RecentFavoritesManager(m_home->file("cfg")).get_recent(100).size(), 25);

        // u7 is still stored but lies below the 15 rows shown, u15 to u29. Visiting it again moves
        // it to the top and takes over the new name and type.
        m_panel->add_recent_entry("uid=u7,dc=x", "Sieben", "user");
        QCOMPARE(m_recent->count(), 15);
        QCOMPARE(m_recent->item(0)->text(), QStringLiteral("👤 Sieben"));
        QVERIFY(QRegularExpression("^uid=u7,dc=x\n\nBesucht: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d$")
                    .match(m_recent->item(0)->toolTip())
                    .hasMatch());
        // Moving an entry adds none. Had u7 been stored a second time, the limit of 25 would have
        // pushed out u5.
        QCOMPARE(m_store->get_recent(100).size(), 25);
        QCOMPARE(m_store->get_recent(100).last().dn, QStringLiteral("uid=u5,dc=x")); // nothing cut
    }

    void visit_time_in_tooltip() {
        // Written before the store is created, which reads it. The three times cover a fraction of
        // a second, whole seconds and a text that is no date; the last is shown unchanged.
        write_file(m_home->file("cfg2/recent_entries.json"),
                   R"([{"dn": "dc=a", "timestamp": "2026-01-25T14:03:05.123456"},
                       {"dn": "dc=b", "timestamp": "2026-01-05T09:30:00"},
                       {"dn": "dc=c", "timestamp": "gestern"}])");
        RecentFavoritesManager store(m_home->file("cfg2"));
        RecentFavoritesWidget panel(store);
        auto* list = panel.findChild<QListWidget*>("recent_list");
        QCOMPARE(list->item(0)->toolTip(), QStringLiteral("dc=a\n\nBesucht: 25.01.2026 14:03"));
        QCOMPARE(list->item(1)->toolTip(), QStringLiteral("dc=b\n\nBesucht: 05.01.2026 09:30"));
        QCOMPARE(list->item(2)->toolTip(), QStringLiteral("dc=c\n\nBesucht: gestern"));
    }

    void double_click_selects_the_entry() {
        m_panel->add_recent_entry("uid=a,dc=x");
        m_panel->toggle_favorite("uid=b,dc=x", "B", "user");
        m_panel->show();
        // Item positions and mouse events need a window that is really on screen.
        QVERIFY(QTest::qWaitForWindowExposed(m_panel.get()));
        QSignalSpy spy(m_panel.get(), &RecentFavoritesWidget::entry_selected);

        // an item view takes a double click only after the press on the same item
        const QPoint recent_pos = m_recent->visualItemRect(m_recent->item(0)).center();
        QTest::mouseClick(m_recent->viewport(), Qt::LeftButton, {}, recent_pos);
        QTest::mouseDClick(m_recent->viewport(), Qt::LeftButton, {}, recent_pos);
        // The favourites are on the second tab, which has to be current before its item positions
        // are taken.
        m_panel->findChild<QTabWidget*>()->setCurrentIndex(1);
        const QPoint favorite_pos = m_favorites->visualItemRect(m_favorites->item(0)).center();
        QTest::mouseClick(m_favorites->viewport(), Qt::LeftButton, {}, favorite_pos);
        QTest::mouseDClick(m_favorites->viewport(), Qt::LeftButton, {}, favorite_pos);
        // Two signals for two double clicks; the single clicks before them must not emit any.
        QCOMPARE(spy.size(), 2);
        QCOMPARE(spy[0][0].toString(), QStringLiteral("uid=a,dc=x"));
        QCOMPARE(spy[1][0].toString(), QStringLiteral("uid=b,dc=x"));
    }

    void favorite_from_the_recent_menu_is_a_plain_entry() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        m_panel->add_recent_entry("uid=tester,ou=people,dc=x", "Tester", "user");
        QSignalSpy spy(m_panel.get(), &RecentFavoritesWidget::entry_selected);

        auto menu = m_panel->_create_recent_menu("uid=tester,ou=people,dc=x");
        QCOMPARE(action_texts(*menu), QStringList({"⭐ Zu Favoriten hinzufügen",
                                                   "📍 Zu diesem Eintrag navigieren", "-", "📋 DN kopieren"}));
        // No answer is queued, so the scripted prompt reports a cancelled input and nothing may be
        // added.
        trigger(*menu, "⭐ Zu Favoriten hinzufügen"); // cancelled
        QVERIFY(!m_store->is_favorite("uid=tester,ou=people,dc=x"));
        scripted.answer_text(QStringLiteral("   "));
        trigger(*menu, "⭐ Zu Favoriten hinzufügen"); // blank name
        QVERIFY(!m_store->is_favorite("uid=tester,ou=people,dc=x"));

        scripted.answer_text(QStringLiteral("Mein Tester"));
        trigger(*menu, "⭐ Zu Favoriten hinzufügen");
        // One prompt each for the cancelled, the blank and the accepted attempt.
        QCOMPARE(scripted.calls.size(), 3);
        QCOMPARE(scripted.calls.last().title, QStringLiteral("Favorit hinzufügen"));
        QCOMPARE(scripted.calls.last().text, QStringLiteral("Name für den Favoriten:"));
        QCOMPARE(scripted.calls.last().initial, QStringLiteral("tester"));
        QCOMPARE(item_texts(m_favorites), QStringList({"📄 Mein Tester"}));
        // The recent entry was a user, but a favourite added from this menu gets the neutral type
        // "entry", and with it the document icon.
        QCOMPARE(m_store->get_favorites().first().entry_type, QStringLiteral("entry"));
        QCOMPARE(m_store->get_favorites().first().notes, std::nullopt);

        // already a favourite: not offered again
        menu = m_panel->_create_recent_menu("uid=tester,ou=people,dc=x");
        QCOMPARE(action_texts(*menu), QStringList({"📍 Zu diesem Eintrag navigieren", "-", "📋 DN kopieren"}));
        trigger(*menu, "📍 Zu diesem Eintrag navigieren");
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), QStringLiteral("uid=tester,ou=people,dc=x"));
        trigger(*menu, "📋 DN kopieren");
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("uid=tester,ou=people,dc=x"));
    }

    void recent_menu_prefills_the_first_rdn_value() {
        QFETCH(QString, dn);
        QFETCH(QString, prefill);
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        // The menu is a temporary that lives until the end of this statement, long enough for the
        // action to run. The prompt is then cancelled, but its prefilled text has been recorded.
        trigger(*m_panel->_create_recent_menu(dn), "⭐ Zu Favoriten hinzufügen");
        // value(0) yields an empty call when no prompt was recorded, so the comparison fails
        // instead of reading out of range.
        QCOMPARE(scripted.calls.value(0).initial, prefill);
    }
    void recent_menu_prefills_the_first_rdn_value_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("prefill");
        QTest::newRow("plain") << "cn=Anna,dc=x"
                               << "Anna";
        // The comma belongs to the value and its backslash is removed, because this text is meant
        // as a display name: "Team\, Nord" becomes "Team, Nord".
        QTest::newRow("escaped comma") << "cn=Team\\, Nord,dc=x"
                                       << "Team, Nord";
        // Only the first equals sign separates attribute and value, so "cn=a=b" gives "a=b".
        QTest::newRow("= inside the value") << "cn=a=b,dc=x"
                                            << "a=b";
        QTest::newRow("no '='") << "localhost"
                                << "localhost";
    }

    void toggle_from_the_main_window_keeps_its_type() {
        // The return value is the new state: true after adding, false after removing. The type
        // given here is kept and decides the icon.
        QVERIFY(m_panel->toggle_favorite("uid=a,dc=x", "Anna", "user"));
        QVERIFY(m_panel->toggle_favorite("cn=g,dc=x", "G", "group"));
        QCOMPARE(item_texts(m_favorites), QStringList({"👤 Anna", "👥 G"}));
        QVERIFY(m_panel->is_favorite("uid=a,dc=x"));
        QVERIFY(!m_panel->toggle_favorite("uid=a,dc=x", "Anna", "user"));
        QVERIFY(!m_panel->is_favorite("uid=a,dc=x"));
        QCOMPARE(item_texts(m_favorites), QStringList({"👥 G"}));
        QCOMPARE(m_favorites->item(0)->toolTip(), QStringLiteral("cn=g,dc=x"));
    }

    void favorite_menu() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        const QString dn = QStringLiteral("uid=a,dc=x");
        m_panel->toggle_favorite(dn, "Anna", "user");
        QSignalSpy spy(m_panel.get(), &RecentFavoritesWidget::entry_selected);

        // One menu serves the whole test, so its actions have to look up the favourite's current
        // name and note when triggered, not when the menu is built.
        const auto menu = m_panel->_create_favorite_menu(dn);
        QCOMPARE(action_texts(*menu), QStringList({"📍 Zu diesem Eintrag navigieren", "-",
                                                   "✏️ Umbenennen...", "📝 Notiz bearbeiten...", "-",
                                                   "📋 DN kopieren", "-", "🗑️ Aus Favoriten entfernen"}));

        scripted.answer_text(QString());
        trigger(*menu, "✏️ Umbenennen..."); // an empty name changes nothing
        scripted.answer_text(QStringLiteral("Anna B."));
        trigger(*menu, "✏️ Umbenennen...");
        // Index 1 is the second rename; index 0 was the one with the empty name.
        QCOMPARE(scripted.calls[1].title, QStringLiteral("Favorit umbenennen"));
        QCOMPARE(scripted.calls[1].text, QStringLiteral("Neuer Name:"));
        QCOMPARE(scripted.calls[1].initial, QStringLiteral("Anna"));
        QCOMPARE(item_texts(m_favorites), QStringList({"👤 Anna B."}));

        scripted.answer_text(QStringLiteral("Raum 4"));
        trigger(*menu, "📝 Notiz bearbeiten...");
        QCOMPARE(scripted.calls[2].title, QStringLiteral("Notiz bearbeiten"));
        QCOMPARE(scripted.calls[2].text, QStringLiteral("Notiz:"));
        QCOMPARE(scripted.calls[2].initial, QString());
        QCOMPARE(m_favorites->item(0)->toolTip(), QStringLiteral("uid=a,dc=x\n\nNotiz: Raum 4"));
        // This cancelled prompt is recorded as call 3, which is why the next one is number 4.
        trigger(*menu, "📝 Notiz bearbeiten..."); // cancelled: the note stays
        QCOMPARE(m_store->get_favorites().first().notes, std::optional<QString>("Raum 4"));
        // For a note, empty text counts as an answer and clears it, unlike a rename, where it is
        // ignored.
        scripted.answer_text(QString());
        trigger(*menu, "📝 Notiz bearbeiten...");
        QCOMPARE(scripted.calls[4].initial, QStringLiteral("Raum 4"));
        QCOMPARE(m_favorites->item(0)->toolTip(), dn);
        // The cleared note is saved as an empty string and is not the same as no note, which would
        // be std::nullopt.
        QCOMPARE(RecentFavoritesManager(m_home->file("cfg")).get_favorites().first().notes,
                 std::optional<QString>(QString()));

        trigger(*menu, "📍 Zu diesem Eintrag navigieren");
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), dn);
        // Emptied first, so that the DN found afterwards must come from this action.
        QApplication::clipboard()->clear();
        trigger(*menu, "📋 DN kopieren");
        QCOMPARE(QApplication::clipboard()->text(), dn);

        const qsizetype prompts_before = scripted.calls.size();
        trigger(*menu, "🗑️ Aus Favoriten entfernen");
        QCOMPARE(scripted.calls.size(), prompts_before); // no question
        QCOMPARE(m_favorites->count(), 0);
        QVERIFY(RecentFavoritesManager(m_home->file("cfg")).get_favorites().isEmpty());
    }

    void clear_recent_asks_first_and_keeps_favorites() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        m_panel->add_recent_entry("uid=a,dc=x");
        // The same DN is both a recent entry and a favourite, so clearing the history could remove
        // the wrong one if the two lists were mixed up.
        m_panel->toggle_favorite("uid=a,dc=x", "A", "user");
        auto* button = m_panel->findChild<QPushButton*>("clear_recent_button");
        QCOMPARE(button->text(), QStringLiteral("🗑️ Verlauf löschen"));

        button->click(); // unanswered: "No" is the default
        QCOMPARE(scripted.calls.size(), 1);
        QCOMPARE(scripted.calls[0].kind, QStringLiteral("question"));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Verlauf löschen"));
        QCOMPARE(scripted.calls[0].text,
                 QStringLiteral("Möchten Sie den Verlauf der zuletzt besuchten Einträge wirklich löschen?"));
        QCOMPARE(m_recent->count(), 1);

        scripted.answer(QMessageBox::Yes);
        button->click();
        QCOMPARE(m_recent->count(), 0);
        // The file stays and holds an empty list; it is not deleted.
        QCOMPARE(read_file(m_store->recent_file()), QByteArray("[]"));
        QCOMPARE(m_favorites->count(), 1);
    }

    void invalid_file_gives_an_empty_panel() {
        // The JSON breaks off in the middle of an object, so it cannot be parsed.
        write_file(m_home->file("cfg3/favorites.json"), "[{\"dn\": ");
        // Has to be announced before the store loads the file. QTest also fails the test if the
        // expected warning does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Fehler beim Laden der Favoriten: "));
        RecentFavoritesManager store(m_home->file("cfg3"));
        RecentFavoritesWidget panel(store);
        QCOMPARE(panel.findChild<QListWidget*>("favorites_list")->count(), 0);
    }

    void failed_save_is_shown_by_the_panel_and_raised_to_callers() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        // the store's directory turns into a file, so nothing can be saved any more
        QVERIFY(QDir(m_home->file("cfg")).removeRecursively());
        write_file(m_home->file("cfg"), "x");

        // Called directly, the panel passes the exception on, so the caller has to deal with it.
        QVERIFY_THROWS_EXCEPTION(JsonFileError, m_panel->toggle_favorite("uid=a,dc=x", "A", "user"));
        // The favourite is in the store's memory although saving failed, and the panel shows that
        // state.
        QCOMPARE(item_texts(m_favorites), QStringList({"👤 A"})); // the panel follows the store

        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Fehler beim Speichern: "));
        // From its own menu there is no caller to inform, so the panel logs the error and shows it
        // in a box.
        trigger(*m_panel->_create_favorite_menu("uid=a,dc=x"), "🗑️ Aus Favoriten entfernen");
        QCOMPARE(scripted.calls.size(), 1);
        QCOMPARE(scripted.calls[0].kind, QStringLiteral("critical"));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Fehler"));
        QVERIFY(scripted.calls[0].text.startsWith("Fehler beim Speichern: "));
    }

private:
    // Declared in the order of dependence, so that members are destroyed panel first and home
    // last.
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<RecentFavoritesManager> m_store;
    std::unique_ptr<RecentFavoritesWidget> m_panel;
    QListWidget* m_recent = nullptr;
    QListWidget* m_favorites = nullptr;
};

QTEST_MAIN(TestRecentFavoritesWidget)
#include "test_recent_favorites_widget.moc"
