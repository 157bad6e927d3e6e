#include "ui/dialog_base.h"

#include <QtTest>

class TestDialogBase : public QObject {
    Q_OBJECT

private slots:
    void sizes_and_centres_over_the_parent_data() {
        QTest::addColumn<QRect>("parent_geometry");
        QTest::addColumn<double>("width_factor");
        QTest::addColumn<double>("height_factor");
        QTest::addColumn<QRect>("expected");

        QTest::newRow("0.5 x 0.3") << QRect(100, 50, 1000, 800) << 0.5 << 0.3 << QRect(350, 330, 500, 240);
        QTest::newRow("odd sizes round down")
            << QRect(0, 0, 1001, 801) << 0.5 << 0.5 << QRect(250, 200, 500, 400);
        QTest::newRow("0.7 x 0.8") << QRect(10, 20, 999, 555) << 0.7 << 0.8 << QRect(160, 75, 699, 444);
    }

    void sizes_and_centres_over_the_parent() {
        QFETCH(QRect, parent_geometry);
        QFETCH(double, width_factor);
        QFETCH(double, height_factor);
        QFETCH(QRect, expected);

        QWidget parent;
        parent.setGeometry(parent_geometry);
        ResizableDialog dialog(&parent, width_factor, height_factor);
        dialog.show();
        // The position is that of the window's outer top-left corner (frame included).
        QCOMPARE(QRect(dialog.pos(), dialog.size()), expected);

        // Every show applies the rule again, whatever the user did in between.
        dialog.hide();
        dialog.setGeometry(5, 5, 120, 90);
        dialog.show();
        QCOMPARE(QRect(dialog.pos(), dialog.size()), expected);
    }

    void window_with_its_own_buttons_and_size_grip() {
        QWidget parent;
        ResizableDialog dialog(&parent);
        QCOMPARE(dialog.width_factor, 0.5);
        QCOMPARE(dialog.height_factor, 0.5);
        QVERIFY(dialog.isWindow());
        QCOMPARE(dialog.windowType(), Qt::Window);
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(dialog.isSizeGripEnabled());
    }

    void minimum_size_wins_over_the_computed_size() {
        QWidget parent;
        parent.setGeometry(0, 0, 400, 400);
        ResizableDialog dialog(&parent, 0.5, 0.5);
        dialog.setMinimumSize(300, 250);
        dialog.show();
        QCOMPARE(dialog.size(), QSize(300, 250));
    }

    void without_parent_untouched() {
        ResizableDialog dialog(nullptr, 0.9, 0.9);
        dialog.resize(321, 123);
        dialog.show();
        QCOMPARE(dialog.size(), QSize(321, 123));
    }
};

QTEST_MAIN(TestDialogBase)
#include "test_dialog_base.moc"
