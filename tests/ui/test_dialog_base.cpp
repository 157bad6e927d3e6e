#include "ui/dialog_base.h"

#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

class TestDialogBase : public QObject {
    Q_OBJECT

private slots:
    void sizes_and_centres_over_the_parent_data() {
        QTest::addColumn<QRect>("parent_geometry");
        QTest::addColumn<double>("width_factor");
        QTest::addColumn<double>("height_factor");
        QTest::addColumn<QRect>("expected");

        // Within the offscreen test screen (at least 800 x 600).
        QTest::newRow("0.5 x 0.3") << QRect(100, 50, 600, 500) << 0.5 << 0.3 << QRect(250, 225, 300, 150);
        QTest::newRow("odd sizes round down")
            << QRect(0, 0, 701, 501) << 0.5 << 0.5 << QRect(175, 125, 350, 250);
        QTest::newRow("0.7 x 0.8") << QRect(10, 20, 599, 555) << 0.7 << 0.8 << QRect(100, 75, 419, 444);
        // Centred over a parent near the screen's top left, the dialog would stick out: moved in.
        QTest::newRow("parent at the top left")
            << QRect(-100, -80, 400, 300) << 0.8 << 0.8 << QRect(0, 0, 320, 240);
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

    // Near the screen's bottom right, or larger than the screen: fully on the screen all the same.
    void stays_on_the_screen() {
        QWidget parent;
        const QRect screen = parent.screen()->availableGeometry();
        parent.setGeometry(screen.right() - 200, screen.bottom() - 150, 400, 300);
        ResizableDialog dialog(&parent, 0.8, 0.8);
        dialog.show();
        QCOMPARE(QRect(dialog.pos(), dialog.size()),
                 QRect(screen.right() + 1 - 320, screen.bottom() + 1 - 240, 320, 240));

        parent.setGeometry(0, 0, screen.width() * 2, screen.height() * 2);
        dialog.hide();
        dialog.show();
        QCOMPARE(QRect(dialog.pos(), dialog.size()), screen);
    }

    // Opened from a widget inside a window: centred on that window, in screen coordinates.
    void centred_on_the_window_of_a_child_parent() {
        QWidget window;
        window.setGeometry(200, 100, 400, 300);
        auto* inner = new QWidget(&window);
        inner->setGeometry(10, 10, 50, 50);
        ResizableDialog dialog(inner, 0.5, 0.5);
        dialog.show();
        QCOMPARE(QRect(dialog.pos(), dialog.size()), QRect(300, 175, 200, 150));
    }

    // Content is never cut: the size is at least what the layout needs.
    void never_smaller_than_its_content() {
        QWidget parent;
        parent.setGeometry(0, 0, 100, 100);
        ResizableDialog dialog(&parent, 0.5, 0.5);
        auto* layout = new QVBoxLayout(&dialog);
        auto* big = new QWidget(&dialog);
        big->setMinimumSize(240, 180);
        layout->addWidget(big);
        dialog.show();
        QVERIFY(dialog.width() >= 240 && dialog.height() >= 180);
        const QRect screen = dialog.screen()->availableGeometry();
        QVERIFY(screen.contains(QRect(dialog.pos(), dialog.size())));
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
