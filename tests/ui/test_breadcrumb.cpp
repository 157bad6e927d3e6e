/*
 * Feeds DNs to a BreadcrumbWidget and reads the outcome back from its layout, its buttons and its
 * breadcrumb_clicked signal. The helper row() walks the layout, steps() keeps the push buttons of
 * that row, and texts() and tooltips() turn them into lists that compare in one go. The visible
 * text of a step is shortened while its tooltip holds the full DN, so both are checked. Each case
 * builds its own bar, and within a case set_dn comes before the row is read, because the buttons
 * are replaced with each new DN.
 */
#include "ui/breadcrumb_widget.h"

#include "support/test_env.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

namespace {

// The bar's row in layout order, without the stretch.
QList<QWidget*> row(const BreadcrumbWidget& bar) {
    QList<QWidget*> widgets;
    // Relies on the bar using a QHBoxLayout, since the cast gives null for another layout type.
    auto* layout = qobject_cast<QHBoxLayout*>(bar.layout());
    for (int i = 0; i < layout->count(); ++i) {
        // A stretch has no widget, so it is skipped and does not shift the indexes: 0 is the root
        // label, then separator and step alternate.
        if (QWidget* widget = layout->itemAt(i)->widget())
            widgets.append(widget);
    }
    return widgets;
}

QList<QPushButton*> steps(const BreadcrumbWidget& bar) {
    QList<QPushButton*> buttons;
    for (QWidget* widget : row(bar)) {
        // The root icon and the separators are labels, so the cast drops them.
        if (auto* button = qobject_cast<QPushButton*>(widget))
            buttons.append(button);
    }
    return buttons;
}

QStringList texts(const QList<QPushButton*>& buttons) {
    QStringList result;
    for (const QPushButton* button : buttons)
        result << button->text();
    return result;
}

QStringList tooltips(const QList<QPushButton*>& buttons) {
    QStringList result;
    for (const QPushButton* button : buttons)
        result << button->toolTip();
    return result;
}

} // namespace

class TestBreadcrumb : public QObject {
    Q_OBJECT

private slots:
    void frame() {
        BreadcrumbWidget bar;
        QCOMPARE(bar.objectName(), QStringLiteral("breadcrumb_widget"));
        QCOMPARE(bar.maximumHeight(), 32);
        QCOMPARE(bar.frameShape(), QFrame::StyledPanel);
        QCOMPARE(bar.frameShadow(), QFrame::Sunken);
        QCOMPARE(bar.layout()->contentsMargins(), QMargins(8, 2, 8, 2));
        const QList<QWidget*> widgets = row(bar);
        QCOMPARE(widgets.size(), 1);
        auto* root = qobject_cast<QLabel*>(widgets.first());
        QVERIFY(root);
        QCOMPARE(root->text(), QStringLiteral("🌐"));
        QCOMPARE(root->toolTip(), QStringLiteral("Root"));
    }

    void steps_of_a_dn() {
        QFETCH(QString, dn);
        QFETCH(QStringList, expected_texts);
        QFETCH(QStringList, expected_dns);
        BreadcrumbWidget bar;
        bar.set_dn(dn);
        QCOMPARE(texts(steps(bar)), expected_texts);
        QCOMPARE(tooltips(steps(bar)), expected_dns);
    }
    void steps_of_a_dn_data() {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QStringList>("expected_texts");
        QTest::addColumn<QStringList>("expected_dns");
        // A DN runs from the entry up to the root, the bar from the root down. The expected lists
        // are therefore in reverse order, each tooltip being the DN from that step to the end.
        QTest::newRow("user") << "uid=tester,ou=people,dc=corp,dc=local"
                              << QStringList{"🌐 local", "🌐 corp", "📁 people", "👤 tester"}
                              << QStringList{"dc=local", "dc=corp,dc=local", "ou=people,dc=corp,dc=local",
                                             "uid=tester,ou=people,dc=corp,dc=local"};
        // The escaped comma does not split the name, and the backslash stays in the shown text.
        QTest::newRow("escaped comma")
            << "cn=Team\\, Nord,ou=groups,dc=x" << QStringList{"🌐 x", "📁 groups", "👤 Team\\, Nord"}
            << QStringList{"dc=x", "ou=groups,dc=x", "cn=Team\\, Nord,ou=groups,dc=x"};
        QTest::newRow("blanks after commas")
            << "uid=a, ou=b" << QStringList{"📁 b", "👤 a"} << QStringList{"ou=b", "uid=a,ou=b"};
        // Attribute names match without letter case, an unknown one gets the page icon, and only
        // the first '=' splits, so Foo=a=b shows a=b. A part without '=' has no icon, and the
        // empty part is gone from the tooltips.
        QTest::newRow("icons, empty parts, no '='")
            << "O=Firma,,x,Foo=a=b,CN=c" << QStringList{"👤 c", "📄 a=b", "x", "🏢 Firma"}
            << QStringList{"CN=c", "Foo=a=b,CN=c", "x,Foo=a=b,CN=c", "O=Firma,x,Foo=a=b,CN=c"};
        QTest::newRow("empty") << "" << QStringList{} << QStringList{};
    }

    void last_step_is_bold_and_disabled_others_emit_their_dn() {
        BreadcrumbWidget bar;
        bar.set_dn("uid=tester,ou=people,dc=corp,dc=local");
        const QList<QPushButton*> buttons = steps(bar);
        QCOMPARE(buttons.size(), 4);
        QPushButton* entry = buttons.last();
        QVERIFY(!entry->isEnabled());
        QVERIFY(entry->styleSheet().contains("font-weight: bold"));
        for (QPushButton* button : buttons.mid(0, 3)) {
            QVERIFY(button->isEnabled());
            QVERIFY(button->isFlat());
            QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(button->styleSheet().contains("color: #3498db"));
        }

        QSignalSpy spy(&bar, &BreadcrumbWidget::breadcrumb_clicked);
        buttons[2]->click();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().first().toString(), QStringLiteral("ou=people,dc=corp,dc=local"));
        // click() on a disabled button does nothing, so the count stays at 1.
        entry->click();
        QCOMPARE(spy.size(), 1);
    }

    // Steps above the base DN (compared without letter case and blanks) are shown but not
    // clickable; the base itself and everything below it are.
    void steps_above_the_base_are_not_clickable() {
        BreadcrumbWidget bar;
        bar.set_base_dn("OU=People, DC=Corp,dc=local");
        bar.set_dn("uid=tester,ou=people,dc=corp,dc=local");
        QStringList enabled;
        for (const QPushButton* step : steps(bar))
            enabled << step->text() + (step->isEnabled() ? " +" : " -");
        QCOMPARE(enabled, QStringList({"🌐 local -", "🌐 corp -", "📁 people +", "👤 tester -"}));
        QSignalSpy clicked(&bar, &BreadcrumbWidget::breadcrumb_clicked);
        steps(bar).first()->click();
        QCOMPARE(clicked.size(), 0);

        // An empty base lifts the limit; the DN is set again so that the row is built without it.
        bar.set_base_dn(QString());
        bar.set_dn("uid=tester,ou=people,dc=corp,dc=local");
        QVERIFY(steps(bar).first()->isEnabled());
    }

    void separators_precede_each_step_and_set_dn_replaces_the_row() {
        BreadcrumbWidget bar;
        bar.set_dn("uid=a,ou=b,dc=c");
        bar.set_dn("ou=b,dc=c");
        const QList<QWidget*> widgets = row(bar);
        // The root label plus a separator and a button for each of two steps: 1 + 2 * 2 = 5.
        QCOMPARE(widgets.size(), 5);
        for (int i : {1, 3}) {
            auto* separator = qobject_cast<QLabel*>(widgets[i]);
            QVERIFY(separator);
            QCOMPARE(separator->text(), QStringLiteral(" › "));
        }
        QCOMPARE(texts(steps(bar)), QStringList({"🌐 c", "📁 b"}));

        // a step's own click may set a new DN while the button is still handling it
        QSignalSpy spy(&bar, &BreadcrumbWidget::breadcrumb_clicked);
        connect(&bar, &BreadcrumbWidget::breadcrumb_clicked, &bar, &BreadcrumbWidget::set_dn);
        steps(bar).first()->click();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(texts(steps(bar)), QStringList({"🌐 c"}));
        // Deferred deletes wait for the event loop, so they are flushed here. One button left as a
        // child then proves that the replaced ones were destroyed and not merely taken out of the
        // layout.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(bar.findChildren<QPushButton*>().size(), 1);

        // An empty DN leaves just the root icon.
        bar.set_dn({});
        QCOMPARE(row(bar).size(), 1);
    }
};

QTEST_MAIN(TestBreadcrumb)
#include "test_breadcrumb.moc"
