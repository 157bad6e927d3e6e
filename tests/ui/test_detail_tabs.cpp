/*
 * Checks how the detail view turns a directory entry into a header, category tabs, value widgets
 * and an account status panel. A typical test builds its own DetailTabWidget, passes a DN and an
 * AttributeMap to show_entry() and then looks up the resulting widgets by object name through the
 * helpers at the top. Tests with a matching _data slot run once per table row. Checks that depend
 * on the current date first install NOW through a ScopedClock, so ages and remaining days stay the
 * same whenever the tests run.
 */
#include "ldap/account_rules.h"
#include "ui/binary_viewer.h"
#include "ui/detail_tabs.h"
#include "ui/prompts.h"
#include "ui/value_views.h"

#include "support/test_env.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>

namespace {

const QDateTime NOW(QDate(2026, 6, 15), QTime(12, 0, 0));

// Writes the fields of t unchanged and appends Z, without converting to UTC. NOW.addDays(-31)
// becomes 20260515120000Z.
QString gen_time(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyyMMddHHmmss")) + u'Z';
}

// The object names are the contract between these helpers and the view. Callers use the result
// without a null check, so a name changed in the view must be changed here too.
QTabWidget* tabs_of(DetailTabWidget& view) {
    return view.findChild<QTabWidget*>(QStringLiteral("detail_category_tabs"));
}

// Titles come in tab order, so comparing the list checks the order and the number of tabs
// together.
QStringList tab_titles(DetailTabWidget& view) {
    QStringList titles;
    QTabWidget* tabs = tabs_of(view);
    for (int i = 0; i < tabs->count(); ++i)
        titles.append(tabs->tabText(i));
    return titles;
}

QString name_of(DetailTabWidget& view) {
    return view.findChild<QLabel*>(QStringLiteral("detail_name"))->text();
}
QString dn_of(DetailTabWidget& view) {
    return view.findChild<QLineEdit*>(QStringLiteral("detail_dn"))->text();
}

// The value widget of the only row in the current tab.
QWidget* only_value_widget(DetailTabWidget& view) {
    // The search covers the current tab alone. An entry with two attributes in that tab gives
    // null, so callers pass entries with one attribute there or select the right tab first.
    const QList<QWidget*> rows =
        tabs_of(view)->currentWidget()->findChildren<QWidget*>(QStringLiteral("attribute_row"));
    if (rows.size() != 1)
        return nullptr;
    // Direct children only: the labels inside a multi-value box belong to the box, and a recursive
    // search could return one of them in place of the box.
    for (QWidget* child : rows.first()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child->objectName() != QLatin1String("attribute_label"))
            return child;
    return nullptr;
}

// Every text a user could see or copy: label texts, line edits, tooltips.
QStringList visible_texts(QWidget& root) {
    // Hidden widgets and pages behind other tabs are included, since findChildren() does not look
    // at visibility. The root itself is not part of the result.
    QStringList texts;
    for (QWidget* w : root.findChildren<QWidget*>()) {
        texts.append(w->toolTip());
        if (auto* label = qobject_cast<QLabel*>(w))
            texts.append(label->text());
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            texts.append(edit->text());
    }
    return texts;
}

// A Qt message handler is a plain function pointer that cannot capture anything, so the messages
// need a variable at file scope. Whoever installs the handler has to clear the list first.
QStringList captured_log;
void capture_log(QtMsgType, const QMessageLogContext&, const QString& message) {
    captured_log.append(message);
}

} // namespace

class TestDetailTabs : public QObject {
    Q_OBJECT

private slots:
    void starts_with_the_placeholder() {
        DetailTabWidget view;
        QVERIFY(!view.current_entry());
        QCOMPARE(name_of(view), QStringLiteral("Kein Eintrag ausgewählt"));
        QCOMPARE(dn_of(view), QString());
        QCOMPARE(view.findChild<QLineEdit*>(QStringLiteral("detail_dn"))->placeholderText(),
                 QStringLiteral("Distinguished Name"));
        // Without an entry the overview tab remains, unlike an entry without attributes, which
        // gives no tabs at all.
        QCOMPARE(tab_titles(view), QStringList{QStringLiteral("Übersicht")});
        QCOMPARE(view.findChild<QLabel*>(QStringLiteral("detail_placeholder"))->text(),
                 QStringLiteral("Wählen Sie einen Eintrag aus dem Baum aus,\num dessen Details anzuzeigen."));
        // isHidden() reports the panel's own state. isVisible() would be false in any case here,
        // because the view is never shown.
        QVERIFY(view.account_status->isHidden());
    }

    void clear_goes_back_to_the_placeholder() {
        DetailTabWidget view;
        view.show_entry(
            {QStringLiteral("uid=a,dc=x"), {{"objectClass", {"inetOrgPerson"}}, {"mail", {"a@x"}}}});
        // Makes sure the panel was switched on by the entry, or the last check would pass even if
        // clear() left the panel alone.
        QVERIFY(!view.account_status->isHidden());
        view.clear();
        QVERIFY(!view.current_entry());
        QCOMPARE(name_of(view), QStringLiteral("Kein Eintrag ausgewählt"));
        QCOMPARE(dn_of(view), QString());
        QCOMPARE(tab_titles(view), QStringList{QStringLiteral("Übersicht")});
        QVERIFY(view.account_status->isHidden());
    }

    // Tab and caption come from separate lookups. The tab lookup ignores case, the caption lookup
    // does not: "objectclass" still lands under System but keeps its raw name as caption. An
    // attribute may have a caption and no category, as preferredLanguage does; without a category
    // it goes to Sonstige, and without a caption it shows its own name with a colon.
    void category_and_label_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("tab");
        QTest::addColumn<QString>("label");
        QTest::newRow("uid") << "uid"
                             << "👤 Basisdaten"
                             << "Benutzer-ID:";
        QTest::newRow("mail") << "mail"
                              << "📧 Kontakt"
                              << "E-Mail:";
        QTest::newRow("street") << "street"
                                << "🏢 Organisation"
                                << "Straße:";
        QTest::newRow("memberUid") << "memberUid"
                                   << "👥 Mitgliedschaft"
                                   << "Mitglieder (UID):";
        QTest::newRow("loginShell") << "loginShell"
                                    << "🔐 Konto"
                                    << "Shell:";
        QTest::newRow("gecos, no label") << "gecos"
                                         << "🐧 POSIX"
                                         << "gecos:";
        QTest::newRow("sambaSID") << "sambaSID"
                                  << "💻 Samba"
                                  << "sambaSID:";
        QTest::newRow("objectClass") << "objectClass"
                                     << "⚙️ System"
                                     << "Objektklassen:";
        QTest::newRow("category ignores case, label does not") << "objectclass"
                                                               << "⚙️ System"
                                                               << "objectclass:";
        QTest::newRow("MAIL") << "MAIL"
                              << "📧 Kontakt"
                              << "MAIL:";
        QTest::newRow("label without category") << "preferredLanguage"
                                                << "📋 Sonstige"
                                                << "Sprache:";
        QTest::newRow("unknown") << "customAttr"
                                 << "📋 Sonstige"
                                 << "customAttr:";
    }
    void category_and_label() {
        QFETCH(QString, attribute);
        QFETCH(QString, tab);
        QFETCH(QString, label);
        DetailTabWidget view;
        // A single attribute gives a single tab, so the current page is the one under test.
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{attribute, {"wert"}}}});
        QCOMPARE(tab_titles(view), QStringList{tab});
        auto* caption = tabs_of(view)->currentWidget()->findChild<QLabel*>(QStringLiteral("attribute_label"));
        QCOMPARE(caption->text(), label);
        // The tooltip keeps the attribute name exactly as delivered, including its case, even
        // where the caption is a translation.
        QCOMPARE(caption->toolTip(), QStringLiteral("LDAP-Attribut: %1").arg(attribute));
    }

    void tabs_follow_the_fixed_order_and_rows_are_sorted() {
        DetailTabWidget view;
        // The attributes are given out of order on purpose of the check: eight of them fill one
        // tab each, and zeta, Alpha and beta share Sonstige, which makes nine tabs.
        view.show_entry({QStringLiteral("cn=x,dc=y"),
                         {{"zeta", {"1"}},
                          {"objectClass", {"top"}},
                          {"Alpha", {"2"}},
                          {"sambaSID", {"S-1"}},
                          {"uidNumber", {"1000"}},
                          {"shadowMax", {"99"}},
                          {"member", {"cn=a"}},
                          {"ou", {"x"}},
                          {"mobile", {"0170"}},
                          {"beta", {"3"}},
                          {"sn", {"S"}}}});
        QCOMPARE(tab_titles(view),
                 (QStringList{"👤 Basisdaten", "📧 Kontakt", "🏢 Organisation", "👥 Mitgliedschaft", "🔐 Konto",
                              "🐧 POSIX", "💻 Samba", "⚙️ System", "📋 Sonstige"}));
        QCOMPARE(tabs_of(view)->currentIndex(), 0);
        QStringList labels;
        // Index 8 is the last of the nine tabs, Sonstige, the one page here with more than one row
        // to sort.
        for (QLabel* l : tabs_of(view)->widget(8)->findChildren<QLabel*>(QStringLiteral("attribute_label")))
            labels.append(l->text());
        QCOMPARE(labels, (QStringList{"Alpha:", "beta:", "zeta:"}));
    }

    void password_values_never_shown_or_logged() {
        const QString secret = QStringLiteral("{SSHA}geheimerHashWert");
        captured_log.clear();
        // Debug output is switched on for the application's categories so that a password written
        // at debug level would be caught as well. Qt's own debug categories stay off to keep the
        // log small.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
        // Installed before the view exists, so messages from its constructor are captured too. No
        // check may stand between here and the restoring call: a failed QVERIFY returns at once
        // and would leave the handler in place for the tests that follow.
        const QtMessageHandler previous = qInstallMessageHandler(capture_log);
        DetailTabWidget view;
        // The upper-case name tests that password attributes are recognised in any case. Its two
        // values must collapse into one mask, which hides their number too. The 120 bytes of
        // sambaNTPassword are above the 100-byte limit that otherwise leads to a preview, and an
        // attribute without values must read as not set.
        view.show_entry({QStringLiteral("uid=a,dc=x"),
                         {{"objectClass", {"inetOrgPerson"}},
                          {"USERPASSWORD", {secret, QStringLiteral("{SHA}zweiterWert")}},
                          {"sambaNTPassword", {QByteArray(120, '\x01')}},
                          {"unicodePwd", {}}}});
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());

        // Collected from all tabs and sorted, so the comparison does not depend on which tab a
        // password attribute belongs to.
        QStringList values;
        for (QLabel* l : tabs_of(view)->findChildren<QLabel*>(QStringLiteral("attribute_value")))
            values.append(l->text());
        // unicodePwd, USERPASSWORD, sambaNTPassword, objectClass
        values.sort();
        QCOMPARE(values, (QStringList{"(nicht gesetzt)", "inetOrgPerson", "●●●●●●●● (gesetzt)",
                                      "●●●●●●●● (gesetzt)"}));
        // A preview would give access to the raw bytes, so the mask has to win over the size rule.
        QVERIFY(!view.findChild<BinaryPreviewWidget*>());
        for (const QString& text : visible_texts(view) + captured_log) {
            QVERIFY2(!text.contains(QLatin1String("geheimerHashWert")), qPrintable(text));
            QVERIFY2(!text.contains(QLatin1String("zweiterWert")), qPrintable(text));
        }
    }

    // The rows fix the order of preference: displayName before cn, cn before ou, and the first RDN
    // of the DN when no naming attribute has a value. The first of several values is used, so D
    // wins over E. An attribute with an empty value list counts as absent.
    void display_name_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<AttributeMap>("attributes");
        QTest::addColumn<QString>("name");
        QTest::newRow("displayName wins")
            << "uid=a,dc=x" << AttributeMap{{"cn", {"C"}}, {"displayName", {"D", "E"}}} << "D";
        QTest::newRow("cn") << "uid=a,dc=x" << AttributeMap{{"cn", {"Carla"}}, {"ou", {"O"}}} << "Carla";
        QTest::newRow("empty displayName is absent")
            << "uid=a,dc=x" << AttributeMap{{"displayName", {}}, {"cn", {"Carla"}}} << "Carla";
        QTest::newRow("ou") << "ou=people,dc=x" << AttributeMap{{"ou", {"people", "leute"}}} << "📁 people";
        QTest::newRow("o") << "o=firma" << AttributeMap{{"o", {"Firma"}}} << "🏢 Firma";
        QTest::newRow("first RDN") << "uid=tester,ou=people,dc=x" << AttributeMap{{"mail", {"t@x"}}}
                                   << "tester";
        // In the DN this is cn=Doe\, John. The RDN ends at the first comma without a backslash,
        // and the backslash is dropped from the name.
        QTest::newRow("escaped comma") << "cn=Doe\\, John,ou=x" << AttributeMap{} << "Doe, John";
        // The RDN is split at its first equals sign, so the rest, a=b, stays whole.
        QTest::newRow("value with equals sign") << "uid=a=b,dc=x" << AttributeMap{} << "a=b";
        // Without an equals sign there is no value to take, and the whole DN is shown, not just
        // its first part.
        QTest::newRow("no equals sign") << "seltsam,dc=x" << AttributeMap{} << "seltsam,dc=x";
    }
    void display_name() {
        QFETCH(QString, dn);
        QFETCH(AttributeMap, attributes);
        QFETCH(QString, name);
        DetailTabWidget view;
        view.show_entry({dn, attributes});
        QCOMPARE(name_of(view), name);
        QCOMPARE(dn_of(view), dn);
    }

    void empty_entry_shows_header_only() {
        DetailTabWidget view;
        view.show_entry({QStringLiteral("ou=leer,dc=x"), {}});
        QCOMPARE(name_of(view), QStringLiteral("leer"));
        QCOMPARE(dn_of(view), QStringLiteral("ou=leer,dc=x"));
        // An entry without attributes differs from no entry: there is no placeholder tab, yet
        // current_entry() is set.
        QCOMPARE(tabs_of(view)->count(), 0);
        QVERIFY(view.account_status->isHidden());
        QVERIFY(view.current_entry());
    }

    void missing_dn_shows_unbekannt_and_asks_for_no_lock() {
        DetailTabWidget view;
        view.show_entry({QString(), {{"objectClass", {"person"}}}});
        QCOMPARE(dn_of(view), QStringLiteral("Unbekannt"));
        // The entry counts as a user, but it has no DN that a lock request could name. A click
        // must therefore send nothing, least of all the substitute text Unbekannt as a DN.
        QSignalSpy spy(view.account_status, &AccountStatusWidget::lock_account_requested);
        view.account_status->findChild<QPushButton*>(QStringLiteral("account_status_button"))->click();
        QCOMPARE(spy.count(), 0);
    }

    void value_formatting_data() {
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<LdapValue>("value");
        QTest::addColumn<QString>("shown"); // "PREVIEW" for a preview widget
        // The byte 0xFF never occurs in valid UTF-8, so runs of it cannot be decoded at any
        // length. The rows with 60, 100 and 101 of them mark the limit: up to 100 bytes give a
        // size text, 101 give a preview. Above the limit valid UTF-8 does not help, as the row
        // with 101 letters shows. Photo and certificate attributes get a preview even for a few
        // bytes, but a value that arrives as text stays text.
        QByteArray invalid60(60, '\xFF');
        QTest::newRow("true") << "hasSubordinates" << LdapValue(true) << "Ja";
        QTest::newRow("false") << "hasSubordinates" << LdapValue(false) << "Nein";
        QTest::newRow("time stays as delivered")
            << "createTimestamp" << LdapValue("20260125143000Z") << "20260125143000Z";
        QTest::newRow("markup shown as text") << "description" << LdapValue("<b>fett</b>") << "<b>fett</b>";
        QTest::newRow("UTF-8 bytes") << "customAttr" << LdapValue(QStringLiteral("Grüße").toUtf8())
                                     << "Grüße";
        QTest::newRow("invalid UTF-8, 60 bytes")
            << "customAttr" << LdapValue(invalid60) << "<Binärdaten, 60 Bytes>";
        QTest::newRow("invalid UTF-8, 100 bytes")
            << "customAttr" << LdapValue(QByteArray(100, '\xFF')) << "<Binärdaten, 100 Bytes>";
        QTest::newRow("invalid UTF-8, 101 bytes")
            << "customAttr" << LdapValue(QByteArray(101, '\xFF')) << "PREVIEW";
        QTest::newRow("valid UTF-8, 101 bytes")
            << "customAttr" << LdapValue(QByteArray(101, 'a')) << "PREVIEW";
        QTest::newRow("20-byte photo, any case")
            << "JPEGPHOTO" << LdapValue(QByteArray(20, '\x01')) << "PREVIEW";
        QTest::newRow("short certificate bytes")
            << "userCertificate;binary" << LdapValue(QByteArray("abc")) << "PREVIEW";
        QTest::newRow("photo as text") << "jpegPhoto" << LdapValue("kein Bild") << "kein Bild";
    }
    void value_formatting() {
        QFETCH(QString, attribute);
        QFETCH(LdapValue, value);
        QFETCH(QString, shown);
        DetailTabWidget view;
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{attribute, {value}}}});
        QWidget* widget = only_value_widget(view);
        QVERIFY(widget);
        // PREVIEW is a marker in the table, not a text on screen. These rows check the widget type
        // and the attribute name, which must keep its case and an option such as ;binary.
        if (shown == QLatin1String("PREVIEW")) {
            auto* preview = qobject_cast<BinaryPreviewWidget*>(widget);
            QVERIFY(preview);
            QCOMPARE(preview->attribute(), attribute);
            return;
        }
        auto* label = qobject_cast<QLabel*>(widget);
        QVERIFY(label);
        QCOMPARE(label->text(), shown);
        // Comparing text() is not enough. A label that detects rich text would still return
        // <b>fett</b> from text() while drawing it in bold, so the format has to be fixed to plain
        // text.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QVERIFY(label->wordWrap());
        QVERIFY(label->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    }

    void several_values_in_stored_order() {
        DetailTabWidget view;
        // Several values get a bullet each, which a single value does not. The 150 bytes exceed
        // the 100-byte limit and become a preview, while the 5 bytes become a size text with a
        // bullet.
        view.show_entry(
            {QStringLiteral("cn=g,dc=y"),
             {{"member",
               {"cn=b", "cn=a", LdapValue(QByteArray(150, '\xFE')), LdapValue(QByteArray(5, '\xFE'))}}}});
        auto* box = qobject_cast<QFrame*>(only_value_widget(view));
        QVERIFY(box);
        QCOMPARE(box->objectName(), QStringLiteral("attribute_values"));
        QCOMPARE(box->frameShape(), QFrame::StyledPanel);
        QStringList lines;
        // Children come back in the order they were added, which is the order of the values.
        // Direct children only, so labels inside a preview are not counted as lines.
        for (QWidget* child : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (auto* label = qobject_cast<QLabel*>(child))
                lines.append(label->text());
            else if (qobject_cast<BinaryPreviewWidget*>(child))
                lines.append(QStringLiteral("PREVIEW"));
        }
        QCOMPARE(lines, (QStringList{"• cn=b", "• cn=a", "PREVIEW", "• <Binärdaten, 5 Bytes>"}));
    }

    // A group with 20,000 members: one list view over a model, not one label per member.
    void twenty_thousand_members_in_one_list() {
        LdapValues members;
        for (int i = 1; i <= 20000; ++i)
            members.append(QStringLiteral("uid=user%1,ou=people,dc=example,dc=org").arg(i));
        DetailTabWidget view;
        // The view is shown before the entry arrives, so that filling the tab includes real layout
        // and painting. In a hidden view the cost of 20,000 rows would not show up.
        view.resize(900, 700);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.show_entry({QStringLiteral("cn=gross,ou=groups,dc=example,dc=org"),
                         {{"objectClass", {"groupOfNames"}}, {"member", members}}});
        // objectClass puts a System tab next to this one, so the page is selected by its title and
        // not by a fixed index.
        tabs_of(view)->setCurrentIndex(tab_titles(view).indexOf(QStringLiteral("👥 Mitgliedschaft")));
        auto* list = qobject_cast<ValueListView*>(only_value_widget(view));
        QVERIFY(list);
        QCOMPARE(list->value_count(), 20000);
        QCOMPARE(list->model()->rowCount(), 20000);
        QCOMPARE(list->model()->index(0, 0).data().toString(),
                 QStringLiteral("uid=user1,ou=people,dc=example,dc=org"));
        QCOMPARE(list->model()->index(19999, 0).data().toString(),
                 QStringLiteral("uid=user20000,ou=people,dc=example,dc=org"));
        // Lets the list measure one row and reuse its height. Without it the view would ask for
        // the size of all 20,000 rows.
        QVERIFY(list->uniformItemSizes());
        // Only the row caption is a label on that page.
        QCOMPARE(tabs_of(view)->currentWidget()->findChildren<QLabel*>().size(), 1);
        QTest::qWait(50); // painted once
        QVERIFY(list->isVisible());
    }

    // The limit is 20 values: up to there each value has its own widget in a box, and from 21 on
    // one list holds them all. A change of the limit has to move both rows.
    void list_from_more_than_twenty_values_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("list");
        QTest::newRow("20 values: a label each") << 20 << false;
        QTest::newRow("21 values: one list") << 21 << true;
    }
    void list_from_more_than_twenty_values() {
        QFETCH(int, count);
        QFETCH(bool, list);
        LdapValues values;
        for (int i = 0; i < count; ++i)
            values.append(QStringLiteral("wert%1").arg(i));
        DetailTabWidget view;
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{"description", values}}});
        QWidget* widget = only_value_widget(view);
        QCOMPARE(qobject_cast<ValueListView*>(widget) != nullptr, list);
        QCOMPARE(widget->objectName(),
                 list ? QStringLiteral("attribute_value_list") : QStringLiteral("attribute_values"));
    }

    // Binary values and long or multi-line values in a list: one line each, the whole value on
    // double click.
    void list_rows_are_one_line_and_open_the_whole_value() {
        // Indexes 0 to 6 are the special cases that the checks below refer to by row number, so
        // the order here matters.
        LdapValues values{LdapValue(QStringLiteral("kurz0")),
                          LdapValue(QStringLiteral("kurz1")),
                          LdapValue(QStringLiteral("kurz2")),
                          LdapValue(QString(300, u'l')),
                          LdapValue(QStringLiteral("erste Zeile\nzweite Zeile")),
                          LdapValue(QByteArray(5, '\xFE')),
                          LdapValue(true)};
        // Starts at 7 so that the text kurz7 stands in row 7, and ends at 25 values in total,
        // above the 20 at which the list takes over.
        for (int i = 7; i < 25; ++i)
            values.append(QStringLiteral("kurz%1").arg(i));
        DetailTabWidget view;
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{"description", values}}});
        auto* list = qobject_cast<ValueListView*>(only_value_widget(view));
        QVERIFY(list);
        const auto row = [list](int i) { return list->model()->index(i, 0).data().toString(); };
        QCOMPARE(row(0), QStringLiteral("kurz0"));
        // The 300 letters are cut to 200 plus the mark. The row below is cut at its line feed
        // instead, long before that limit.
        QCOMPARE(row(3), QString(200, u'l') + QStringLiteral(" …"));
        QCOMPARE(row(4), QStringLiteral("erste Zeile …"));
        QCOMPARE(row(5), QStringLiteral("<Binärdaten, 5 Bytes>"));
        QCOMPARE(row(6), QStringLiteral("Ja"));
        // The tooltip gives the full length, 300, and not the 200 characters of the row.
        QCOMPARE(list->model()->index(3, 0).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("300 Zeichen – Doppelklick zeigt den ganzen Wert"));

        QString opened;
        // Declared before the override that refers to it, so it is destroyed after it. While the
        // override exists, the dialog opened by the list is handed to the function below and does
        // not wait for a user.
        ScriptedPrompts prompts;
        const PromptsOverride scripted(prompts);
        prompts.answer_dialog([&opened](QDialog& dialog) {
            if (auto* viewer = qobject_cast<ValueViewerDialog*>(&dialog))
                opened = viewer->text();
        });
        // Stands in for a double click on row 4. The result is compared right after the signal, so
        // the dialog has to be opened and answered within this call.
        emit list->value_activated(4);
        QCOMPARE(opened, QStringLiteral("erste Zeile\nzweite Zeile"));
    }

    // A 1 MB and a 50 MB text value: shortened with their length, the whole value in a viewer
    // that lays out only the rows on screen.
    void huge_value_is_shortened_with_its_length_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("length");
        // The sizes are powers of two: 1 << 20 is 1,048,576 and 50 << 20 is 52,428,800. The
        // expected texts use German grouping with dots, whatever the locale of the test machine.
        QTest::newRow("1 MB") << (1 << 20) << "(1.048.576 Zeichen)";
        QTest::newRow("50 MB") << (50 << 20) << "(52.428.800 Zeichen)";
    }
    void huge_value_is_shortened_with_its_length() {
        QFETCH(int, size);
        QFETCH(QString, length);
        QString huge(size, u'x');
        // Replaces five characters with five, so the size stays exact. The different beginning
        // shows that the shortened text is the head of the value, which a run of equal letters
        // could not.
        huge.replace(0, 5, QStringLiteral("Start"));
        DetailTabWidget view;
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{"description", {huge}}}});
        auto* shortened = qobject_cast<ShortenedValueWidget*>(only_value_widget(view));
        QVERIFY(shortened);
        QCOMPARE(shortened->shown_text(), huge.left(value_views::SHORTENED_CHARS) + QStringLiteral(" …"));
        QCOMPARE(shortened->full_length(), qsizetype(size));
        QCOMPARE(shortened->findChild<QLabel*>(QStringLiteral("attribute_value_length"))->text(), length);
        QVERIFY(shortened->findChild<QPushButton*>(QStringLiteral("attribute_value_show_all")));
        // No label anywhere in the view may hold the long text, since a QLabel lays out its whole
        // content even when most of it is clipped.
        for (QLabel* label : view.findChildren<QLabel*>())
            QVERIFY(label->text().size() < 1000);

        ValueViewerDialog viewer(QStringLiteral("description"), huge);
        // Rounds up, so a remainder gets a row of its own. With 1000 characters per row, for
        // example, 1,048,576 characters would need 1049 rows.
        QCOMPARE(viewer.rows_view()->model()->rowCount(),
                 int((size + value_views::VIEWER_ROW_CHARS - 1) / value_views::VIEWER_ROW_CHARS));
        QCOMPARE(viewer.rows_view()->model()->index(0, 0).data().toString(),
                 huge.left(value_views::VIEWER_ROW_CHARS));
        QVERIFY(viewer.rows_view()->uniformItemSizes());
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        // Copying has to take the value itself and not the rows on screen. Comparing the sizes is
        // enough to notice a missing part and avoids printing megabytes on failure.
        viewer.findChild<QPushButton*>(QStringLiteral("value_viewer_copy"))->click();
        QCOMPARE(QApplication::clipboard()->text().size(), qsizetype(size));
    }

    void many_lines_are_shortened_to_ten() {
        QStringList lines;
        for (int i = 1; i <= 100; ++i)
            lines << QStringLiteral("Zeile %1").arg(i);
        const QString text = lines.join(u'\n');
        DetailTabWidget view;
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{"description", {text}}}});
        auto* shortened = qobject_cast<ShortenedValueWidget*>(only_value_widget(view));
        QVERIFY(shortened);
        // The line limit works apart from the character limit: the ten lines kept here come to
        // just 80 characters, line feeds included.
        QCOMPARE(shortened->shown_text(), lines.mid(0, 10).join(u'\n') + QStringLiteral(" …"));
        ValueViewerDialog viewer(QStringLiteral("description"), text);
        // The viewer starts a new row at each line feed, so short lines are not joined to fill a
        // row.
        QCOMPARE(viewer.rows_view()->model()->rowCount(), 100);
        QCOMPARE(viewer.rows_view()->model()->index(99, 0).data().toString(), QStringLiteral("Zeile 100"));
    }

    // Control characters in DNs and values show as their escape, never as a line break; the line
    // feeds of a multi-line value stay.
    void control_characters_show_as_escapes() {
        DetailTabWidget view;
        // A carriage return is byte 0D and a tab is byte 09, so they appear as \0D and \09, a
        // backslash followed by two hex digits.
        const QString dn = QStringLiteral("cn=Zeile\rZwei\tTab,dc=x");
        view.show_entry({dn,
                         {{"cn", {QStringLiteral("Zeile\rZwei\tTab")}},
                          {"description", {QStringLiteral("erste\nzweite\r\x1b[31mrot\u2028")}}}});
        QCOMPARE(dn_of(view), QStringLiteral("cn=Zeile\\0DZwei\\09Tab,dc=x"));
        QCOMPARE(name_of(view), QStringLiteral("Zeile\\0DZwei\\09Tab"));
        QCOMPARE(view.current_entry()->dn, dn); // the entry itself is unchanged
        QStringList values;
        for (QLabel* label :
             tabs_of(view)->currentWidget()->findChildren<QLabel*>(QStringLiteral("attribute_value")))
            values << label->text();
        // The line separator U+2028 takes three bytes in UTF-8, E2 80 A8, and each byte gets its
        // own escape. From the terminal sequence just the escape character 1B is replaced; the
        // harmless [31m after it stays readable. The line feed between erste and zweite is kept.
        QCOMPARE(values, (QStringList{"Zeile\\0DZwei\\09Tab", "erste\nzweite\\0D\\1B[31mrot\\E2\\80\\A8"}));

        // In a list, every row is one line.
        LdapValues many;
        // 21 values are the fewest that give a list, whose rows take a different path than the
        // labels checked above.
        for (int i = 0; i < 21; ++i)
            many.append(QStringLiteral("a\rb%1").arg(i));
        view.show_entry({QStringLiteral("cn=x,dc=y"), {{"description", many}}});
        auto* list = qobject_cast<ValueListView*>(only_value_widget(view));
        QVERIFY(list);
        QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral("a\\0Db0"));
        // A carriage return does not start a new row in the viewer, a line feed does: three
        // letters with one of each between them give two rows.
        ValueViewerDialog viewer(QStringLiteral("description"), QStringLiteral("x\ry\nz"));
        QCOMPARE(viewer.rows_view()->model()->index(0, 0).data().toString(), QStringLiteral("x\\0Dy"));
        QCOMPARE(viewer.rows_view()->model()->index(1, 0).data().toString(), QStringLiteral("z"));
    }

    // A long DN or a value without blanks wraps instead of widening the page (which pushed the
    // photo's buttons out of view); the label column fits its longest label; copying gives the
    // value as stored.
    void long_values_wrap_and_labels_fit() {
        const QString dn = QStringLiteral("cn=Abteilungsleitung Forschung und Entwicklung,ou=Gruppen,"
                                          "ou=Standort-Nord,dc=beispiel-unternehmen,dc=de");
        const QString token = QString(200, u'x');
        DetailTabWidget view;
        // Narrow enough that the DN and the 200 letters cannot fit on one line. The window has to
        // be shown, because widths are not final before a real layout.
        view.resize(520, 600);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QByteArray photo = QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlE"
                                                        "QVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
        view.show_entry(
            {dn, {{"mailForwardingAddress", {dn}}, {"customToken", {token}}, {"jpegPhoto", {photo}}}});
        QApplication::processEvents();
        for (int i = 0; i < tabs_of(view)->count(); ++i) {
            tabs_of(view)->setCurrentIndex(i);
            // A page behind another tab gets its final layout once it is current, so events are
            // processed after each switch and before measuring.
            QApplication::processEvents();
            auto* scroll = qobject_cast<QScrollArea*>(tabs_of(view)->currentWidget());
            QVERIFY(scroll);
            // A scroll range of zero means that the page is no wider than its viewport.
            QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        }
        tabs_of(view)->setCurrentIndex(0); // Kontakt
        QLabel* label = tabs_of(view)->currentWidget()->findChild<QLabel*>(QStringLiteral("attribute_label"));
        QFont bold = label->font();
        // Measured with the label's own font, so the check holds for whatever font the test
        // machine uses. A narrower column would cut the caption.
        QVERIFY(label->width() >=
                QFontMetrics(bold).horizontalAdvance(QStringLiteral("mailForwardingAddress:")));

        QLabel* value = tabs_of(view)->currentWidget()->findChild<QLabel*>(QStringLiteral("attribute_value"));
        // Selects by the length of the label's own text, so the selection reaches the end even if
        // that text has more characters than the DN. The key press then goes through the label's
        // normal copy handling, and the clipboard must hold the plain DN.
        value->setSelection(0, int(value->text().size()));
        QTest::keyClick(value, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), dn);
        QVERIFY(!name_of(view).isEmpty());
    }

    void a_new_entry_replaces_all_pages() {
        DetailTabWidget view;
        view.show_entry(
            {QStringLiteral("cn=a,dc=y"), {{"jpegPhoto", {QByteArray(20, '\x01')}}, {"mail", {"a@y"}}}});
        // A QPointer turns null when its widget is destroyed. No events are processed before the
        // check below, so the old page has to be deleted within show_entry() itself; a deferred
        // deletion would fail here.
        QPointer<BinaryPreviewWidget> preview = view.findChild<BinaryPreviewWidget*>();
        QVERIFY(preview);
        view.show_entry({QStringLiteral("cn=b,dc=y"), {{"cn", {"b"}}}});
        QVERIFY(!preview);
        QCOMPARE(tab_titles(view), QStringList{QStringLiteral("👤 Basisdaten")});
        QCOMPARE(view.current_entry()->dn, QStringLiteral("cn=b,dc=y"));
    }

    void copy_button_puts_the_dn_on_the_clipboard() {
        DetailTabWidget view;
        // The entry has no attributes, so the button must work from the header alone.
        view.show_entry({QStringLiteral("uid=tester,ou=people,dc=x"), {}});
        auto* button = view.findChild<QPushButton*>(QStringLiteral("detail_copy_dn"));
        QCOMPARE(button->toolTip(), QStringLiteral("DN in Zwischenablage kopieren"));
        button->click();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("uid=tester,ou=people,dc=x"));
    }

    void account_status_presentation_data() {
        QTest::addColumn<AttributeMap>("attributes");
        QTest::addColumn<QString>("text"); // empty = panel hidden
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("background");
        QTest::addColumn<QString>("button"); // empty = no button
        // Builds a user entry from a fixed objectClass list plus the attributes a row cares about.
        // The inetOrgPerson class is what makes the panel offer a lock button.
        const auto user = [](std::initializer_list<AttributeMap::Entry> extra) {
            AttributeMap attrs{{"objectClass", {"top", "inetOrgPerson"}}};
            for (const auto& item : extra)
                attrs.insert(item.first, item.second);
            return attrs;
        };
        // shadowExpire counts days since 1 January 1970, and NOW is day 20619. The last usable day
        // is the one before the stored number: today + 4 therefore reads as three days left, and a
        // stored 1 reads as expired for 20619 days.
        const qint64 today = QDate(1970, 1, 1).daysTo(NOW.date());
        QTest::newRow("permanent lock")
            << user({{"pwdAccountLockedTime", {"000001010000Z"}}}) << "🔒 Konto gesperrt"
            << "🚫"
            << "#f8d7da"
            << "🔓 Entsperren";
        QTest::newRow("active user") << user({}) << "Konto aktiv"
                                     << "✅"
                                     << "#d4edda"
                                     << "🔒 Sperren";
        QTest::newRow("password 31 days")
            << user({{"pwdChangedTime", {gen_time(NOW.addDays(-31))}}}) << "ℹ️ Passwort 31 Tage alt"
            << "ℹ️"
            << "#d1ecf1"
            << "🔒 Sperren";
        // The password limit is 90 days, so 91 days are one day over it, and the 80 days further
        // down leave ten. An expired password alone gives a warning and does not count as locked:
        // the button still offers to lock.
        QTest::newRow("password expired, not locked")
            << user({{"pwdChangedTime", {gen_time(NOW.addDays(-91))}}})
            << "⚠️ Passwort abgelaufen (seit 1 Tagen)"
            << "⚠️"
            << "#fff3cd"
            << "🔒 Sperren";
        // Unlike an expired password, an expired account counts as locked, so the button offers to
        // unlock it. The number is formatted with German grouping, as the panel does.
        QTest::newRow("shadow expiry locks") << user({{"shadowExpire", {"1"}}})
                                             << QStringLiteral("⚠️ Konto abgelaufen (seit %1 Tagen)")
                                                    .arg(QLocale(QLocale::German).toString(today))
                                             << "🚫"
                                             << "#f8d7da"
                                             << "🔓 Entsperren";
        // Both messages appear, joined by a bar, while icon, colour and button follow the more
        // serious one, the lock.
        QTest::newRow("lock and expiry joined") << user({{"pwdAccountLockedTime", {"000001010000Z"}},
                                                         {"shadowExpire", {QString::number(today + 4)}}})
                                                << "🔒 Konto gesperrt | ⏰ Konto läuft in 3 Tagen ab"
                                                << "🚫"
                                                << "#f8d7da"
                                                << "🔓 Entsperren";
        // Without a user class the status text still appears, but there is no button to lock
        // anything.
        QTest::newRow("not a user, old password")
            << AttributeMap{{"objectClass", {"organizationalUnit"}},
                            {"pwdChangedTime", {gen_time(NOW.addDays(-80))}}}
            << "⏰ Passwort läuft in 10 Tagen ab"
            << "ℹ️"
            << "#d1ecf1"
            << "";
        QTest::newRow("organizational unit") << AttributeMap{{"objectClass", {"organizationalUnit"}}} << ""
                                             << ""
                                             << ""
                                             << "";
    }
    void account_status_presentation() {
        QFETCH(AttributeMap, attributes);
        QFETCH(QString, text);
        QFETCH(QString, icon);
        QFETCH(QString, background);
        QFETCH(QString, button);
        // Has to be in place before update_status(), which works out ages and remaining days from
        // the current time.
        account_rules::ScopedClock clock(NOW);
        QWidget window; // embedded, as in the detail view
        AccountStatusWidget panel(&window);
        panel.update_status(attributes, QStringLiteral("uid=a,dc=x"));
        auto* lock_button = panel.findChild<QPushButton*>(QStringLiteral("account_status_button"));
        QCOMPARE(panel.isHidden(), text.isEmpty());
        QCOMPARE(lock_button->isHidden(), button.isEmpty());
        if (!button.isEmpty())
            QCOMPARE(lock_button->text(), button);
        // The panel is hidden in these rows, so its leftover text, icon and colour do not matter.
        if (text.isEmpty())
            return;
        QCOMPARE(panel.findChild<QLabel*>(QStringLiteral("account_status_text"))->text(), text);
        QCOMPARE(panel.findChild<QLabel*>(QStringLiteral("account_status_icon"))->text(), icon);
        QVERIFY2(panel.styleSheet().contains(QStringLiteral("background-color: %1;").arg(background)),
                 qPrintable(panel.styleSheet()));
    }

    void lock_button_asks_for_the_opposite_state() {
        account_rules::ScopedClock clock(NOW);
        DetailTabWidget view;
        QSignalSpy spy(view.account_status, &AccountStatusWidget::lock_account_requested);
        // Fetched once and used for both entries below. The panel must keep its button when the
        // entry changes, unlike the tab pages, which are rebuilt.
        auto* button = view.account_status->findChild<QPushButton*>(QStringLiteral("account_status_button"));

        view.show_entry({QStringLiteral("uid=a,dc=x"), {{"objectClass", {"posixAccount"}}}});
        QCOMPARE(button->toolTip(), QStringLiteral("Konto sperren (setzt pwdAccountLockedTime)"));
        button->click();
        // The second entry is locked, so the same button now means the opposite. The lock time
        // 20260125143000Z is shown as 14:30, the same clock time as stored, without a shift to the
        // local time zone.
        view.show_entry({QStringLiteral("uid=b,dc=x"),
                         {{"objectClass", {"posixAccount"}}, {"pwdAccountLockedTime", {"20260125143000Z"}}}});
        QCOMPARE(button->toolTip(), QStringLiteral("Konto entsperren (entfernt pwdAccountLockedTime)"));
        QCOMPARE(view.account_status->findChild<QLabel*>(QStringLiteral("account_status_text"))->text(),
                 QStringLiteral("🔒 Konto gesperrt seit 25.01.2026 14:30"));
        button->click();

        QCOMPARE(spy.count(), 2);
        // The flag is the wanted state and not the present one: true asks for a lock, false for
        // its removal. Each request has to carry the DN of the entry shown at the time of the
        // click.
        QCOMPARE(spy.at(0), (QList<QVariant>{QStringLiteral("uid=a,dc=x"), true}));
        QCOMPARE(spy.at(1), (QList<QVariant>{QStringLiteral("uid=b,dc=x"), false}));
    }
};

QTEST_MAIN(TestDetailTabs)
#include "test_detail_tabs.moc"
