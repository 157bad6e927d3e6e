// Pictures of the main window (connected, an entry shown) and of the search dialog (with results)
// in the light and the dark theme, for
// looking at by hand: written to the directory QUORVIA_SCREENSHOT_DIR names, else to
// screenshots/ in the working directory. The test checks that each picture was taken.

#include "ldap/client.h"
#include "ui/ldap_tree_widget.h"
#include "ui/main_window.h"
#include "ui/prompts.h"
#include "ui/search_dialog.h"
#include "ui/theme_manager.h"

#include "support/slapd_fixture.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include <memory>

class TestScreenshots : public QObject {
    Q_OBJECT

private:
    SlapdFixture m_slapd;
    std::unique_ptr<TempHome> m_home;

    static QString output_dir() {
        const QString dir = qEnvironmentVariableIsSet("QUORVIA_SCREENSHOT_DIR")
                                ? qEnvironmentVariable("QUORVIA_SCREENSHOT_DIR")
                                : QDir::current().filePath(QStringLiteral("screenshots"));
        QDir().mkpath(dir);
        return dir;
    }

private slots:
    void initTestCase() {
        m_home = std::make_unique<TempHome>();
        QUORVIA_REQUIRE_SLAPD(m_slapd);
    }
    void cleanupTestCase() { m_slapd.stop(); }

    void main_window_in_both_themes_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("light") << ThemeManager::LIGHT_THEME;
        QTest::newRow("dark") << ThemeManager::DARK_THEME;
    }
    void main_window_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        MainWindow window;
        window.resize(1280, 800);
        window.show();
        QVERIFY(window.connect_to_ldap(m_slapd.admin_params()));
        QVERIFY(window.locate_and_select_entry(SlapdFixture::JDOE_DN));
        QCoreApplication::processEvents();
        const QString path = QDir(output_dir()).filePath(QStringLiteral("main_window_%1.png").arg(theme));
        QVERIFY(window.grab().save(path));
        const QImage image(path);
        QCOMPARE(image.width(), 1280);
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }

    void search_dialog_in_both_themes_data() { main_window_in_both_themes_data(); }
    void search_dialog_in_both_themes() {
        QFETCH(QString, theme);
        get_theme_manager().apply_theme(theme);
        ScriptedPrompts prompts;
        PromptsOverride override_prompts(prompts);
        SearchDialog dialog(nullptr, std::make_shared<LDAPClient>(m_slapd.admin_params()),
                            SlapdFixture::BASE_DN);
        dialog.resize(1000, 700);
        dialog.show();
        dialog.name_edit->setText(QStringLiteral("a"));
        dialog.execute_search();
        QVERIFY(QTest::qWaitFor([&dialog] { return !dialog.is_searching(); }, 30000));
        QVERIFY(dialog.result_count() > 0);
        dialog.results_table->selectRow(0);
        QCoreApplication::processEvents();
        const QString path = QDir(output_dir()).filePath(QStringLiteral("search_dialog_%1.png").arg(theme));
        QVERIFY(dialog.grab().save(path));
        QCOMPARE(QImage(path).width(), 1000);
        QVERIFY(prompts.calls.isEmpty());
        get_theme_manager().apply_theme(ThemeManager::LIGHT_THEME);
    }
};

QTEST_MAIN(TestScreenshots)
#include "test_screenshots.moc"
