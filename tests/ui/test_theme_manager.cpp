/*
 * Runs ThemeManager against a real settings file in a temporary home and checks both what it
 * writes and how the application looks. A test writes the file first and then builds the manager,
 * which reads it on construction; apply_theme() or toggle_theme() then changes the palette and
 * style sheet of the whole application, and verify_palette() reads them back from there. The home
 * is new for each test, but the look of the application carries over, so a theme has to be applied
 * before the palette is checked.
 */
#include "ui/theme_manager.h"
#include "utils/json_file.h"

#include "support/test_env.h"

#include <QApplication>
#include <QStyle>

#include <nlohmann/json.hpp>

class TestThemeManager : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempHome> m_home;

    QString settings_path() const { return m_home->file(".config/quorvia/settings.json"); }
    // Reads the file anew on each call. If it cannot be read, the result is a null Json, so a
    // comparison fails with a message instead of accessing an empty optional.
    Json settings() const { return json_file::read(settings_path()).value_or(Json()); }

    // A failed QCOMPARE returns only from this helper: the test is marked as failed, but the
    // calling slot carries on.
    static void verify_palette(bool dark) {
        const QPalette palette = QApplication::palette();
        // A style sheet wraps the style, which then reports no name of its own.
        if (!dark)
            QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Window),
                 dark ? QColor(45, 45, 45) : QColor(240, 240, 240));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Base),
                 dark ? QColor(30, 30, 30) : QColor(255, 255, 255));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Link),
                 dark ? QColor(51, 153, 255) : QColor(0, 102, 204));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Shadow),
                 dark ? QColor(0, 0, 0) : QColor(105, 105, 105));
        // Disabled text has the same grey in both themes.
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::ButtonText), QColor(127, 127, 127));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::HighlightedText), QColor(127, 127, 127));
        if (dark)
            QCOMPARE(
                qApp->styleSheet(),
                QStringLiteral(
                    "QToolTip { color: #e0e0e0; background-color: #353535; border: 1px solid #555555; }"));
        else
            QVERIFY(qApp->styleSheet().isEmpty());
    }

private slots:
    void init() { m_home = std::make_unique<TempHome>(); }
    void cleanup() { m_home.reset(); }

    void no_file_gives_light_and_creates_the_file() {
        ThemeManager themes;
        QCOMPARE(themes.current_theme, QStringLiteral("light"));
        // Has to be announced before the call that logs it; the test also fails if the message
        // never comes.
        QTest::ignoreMessage(QtInfoMsg, "Theme gewechselt zu: light");
        themes.apply_theme();
        verify_palette(false);
        QVERIFY(!themes.is_dark_mode());
        // Compared byte by byte: indent of two, no line break at the end.
        QCOMPARE(read_file(settings_path()), QByteArray("{\n  \"theme\": \"light\"\n}"));
    }

    void saved_dark_theme_is_applied() {
        write_file(settings_path(), R"({"theme": "dark"})");
        ThemeManager themes;
        themes.apply_theme();
        verify_palette(true);
        QVERIFY(themes.is_dark_mode());
        // The text names the mode the action switches to, not the current one.
        QCOMPARE(themes.toggle_action_text(), QStringLiteral("☀️ &Light Mode"));
    }

    void toggle_keeps_other_keys_and_twice_returns() {
        write_file(settings_path(), R"({"font": "Grüße", "theme": "light", "nested": {"a": [1, 2]}})");
        ThemeManager themes;
        themes.apply_theme();
        themes.toggle_theme();
        verify_palette(true);
        QCOMPARE(settings(), Json::parse(R"({"font": "Grüße", "theme": "dark", "nested": {"a": [1, 2]}})"));
        QVERIFY(
            read_file(settings_path()).contains("\"font\": \"Gr\\u00fc\\u00dfe\",\n  \"theme\": \"dark\""));

        themes.toggle_theme();
        verify_palette(false);
        QCOMPARE(themes.current_theme, QStringLiteral("light"));
        QCOMPARE(settings()["theme"], Json("light"));
        QCOMPARE(settings()["font"], Json("Grüße"));
    }

    void unknown_theme_name_looks_dark_but_is_not_dark_mode() {
        write_file(settings_path(), R"({"theme": "solarized"})");
        ThemeManager themes;
        themes.apply_theme();
        // Any name but "light" gets the dark palette, while is_dark_mode() wants exactly "dark".
        // Applying leaves the unknown name in the file, and toggling from it leads to "light".
        verify_palette(true);
        QVERIFY(!themes.is_dark_mode());
        QCOMPARE(themes.toggle_action_text(), QStringLiteral("🌙 &Dark Mode"));
        QCOMPARE(settings()["theme"], Json("solarized"));
        themes.toggle_theme();
        QCOMPARE(themes.current_theme, QStringLiteral("light"));
        verify_palette(false);
    }

    void broken_file_falls_back_to_light_and_stays_untouched() {
        const QByteArray broken = "{ \"theme\": ";
        write_file(settings_path(), broken);
        // Announced before the constructor, since that is where the file is read.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Konnte Einstellungen nicht laden: "));
        ThemeManager themes;
        QCOMPARE(themes.current_theme, QStringLiteral("light"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Konnte Einstellungen nicht speichern: "));
        themes.toggle_theme();
        // Applied for this run even though it could not be saved.
        QVERIFY(themes.is_dark_mode());
        verify_palette(true);
        // Saving must not replace a file that could not be parsed, or the user's other settings in
        // it would be lost.
        QCOMPARE(read_file(settings_path()), broken);
    }
};

QTEST_MAIN(TestThemeManager)
#include "test_theme_manager.moc"
