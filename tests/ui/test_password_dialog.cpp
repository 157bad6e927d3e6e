// The dialog "Passwort ändern": strength display, generator, copy, scheme choice and the OK checks,
// driven through the prompts seam.

#include "ui/password_dialog.h"
#include "ui/prompts.h"
#include "utils/passwords.h"

#include "support/test_env.h"
#include "support/ui_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {
// Presses the dialog's real OK button, so its checks run as they do for a user. The dialog need
// not be running in exec() for this; the outcome is read from result() and get_password().
void click_ok(PasswordDialog& dialog) {
    child<QDialogButtonBox>(dialog, "button_box")->button(QDialogButtonBox::Ok)->click();
}

// Fills the password before its confirmation. The dialog reacts to each setText(), so it briefly
// sees a password with an empty confirmation.
void type_both(PasswordDialog& dialog, const QString& password, const QString& confirmation) {
    child<QLineEdit>(dialog, "password_input")->setText(password);
    child<QLineEdit>(dialog, "confirm_input")->setText(confirmation);
}
} // namespace

// Tests PasswordDialog without running it modally: a dialog is built on the stack, its child
// widgets are found by object name and set or clicked, and labels, style sheets and the returned
// value are compared. Tests that press OK first install ScriptedPrompts, so the dialog's questions
// are recorded and answered from the script. There is no server and no shared state in the class;
// the clipboard is the one thing that belongs to the whole application.
class TestPasswordDialog : public QObject {
    Q_OBJECT

private slots:
    void layout_and_defaults() {
        PasswordDialog dialog(nullptr, QStringLiteral("uid=jdoe,dc=example,dc=org"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Passwort ändern"));
        QCOMPARE(dialog.minimumWidth(), 450);
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->placeholderText(),
                 QStringLiteral("Neues Passwort eingeben"));
        QCOMPARE(child<QLineEdit>(dialog, "confirm_input")->placeholderText(),
                 QStringLiteral("Passwort bestätigen"));
        QCOMPARE(child<QLabel>(dialog, "strength_label")->text(), QStringLiteral("Kein Passwort"));
        QCOMPARE(child<QProgressBar>(dialog, "strength_meter")->value(), 0);
        // The default length and both limits of the generator. They do not bind a typed password,
        // which passes the OK checks from 4 characters on.
        QCOMPARE(child<QSpinBox>(dialog, "length_spin")->value(), 16);
        QCOMPARE(child<QSpinBox>(dialog, "length_spin")->minimum(), 6);
        QCOMPARE(child<QSpinBox>(dialog, "length_spin")->maximum(), 64);
        for (const char* name : {"lower_check", "upper_check", "digits_check", "special_check"})
            QVERIFY(child<QCheckBox>(dialog, name)->isChecked());

        auto* combo = child<QComboBox>(dialog, "method_combo");
        QStringList labels;
        for (int i = 0; i < combo->count(); ++i)
            labels << combo->itemText(i);
        // The whole list is compared, so a new, renamed or moved scheme has to be entered here as
        // well.
        QCOMPARE(labels, (QStringList{"SSHA (Empfohlen)", "SSHA-512", "Argon2id", "CRYPT (SHA-512)",
                                      "SHA-512", "SHA-256", "SHA-1 (Veraltet)", "MD5 (Unsicher)",
                                      "Klartext (Nicht empfohlen)"}));
        QCOMPARE(dialog.selected_method(), QStringLiteral("{SSHA}"));
        // The tool tip names every scheme that needs a server module, and the module.
        const QString tip = combo->toolTip();
        for (const char* needle :
             {"{SSHA512}", "{SHA512}", "{SHA256}", "pw-sha2", "{ARGON2}", "Modul argon2"})
            QVERIFY2(tip.contains(needle), qPrintable(tip));
        QVERIFY(tip.contains(QStringLiteral("Ohne Modul: {SSHA}, {CRYPT}, {SHA}, {MD5}, {CLEARTEXT}.")));
        // The item is looked up by its data, the scheme in braces, not by the label, which reads
        // "Argon2id".
        QCOMPARE(combo->itemData(combo->findData("{ARGON2}"), Qt::ToolTipRole).toString(),
                 QStringLiteral("Braucht auf dem Server das Modul argon2."));
    }

    // The sentence about saving the entry belongs only where the entry is saved later.
    void hint_depends_on_the_caller() {
        PasswordDialog editor(nullptr, {}, PasswordDialog::Use::SavedWithEntry);
        QCOMPARE(
            child<QLabel>(editor, "hint_label")->text(),
            QStringLiteral("💡 Hinweis: SSHA ist die empfohlene Methode für OpenLDAP. Das Passwort wird erst "
                           "beim Speichern des Eintrags geändert."));
        PasswordDialog at_once(nullptr, {}, PasswordDialog::Use::WrittenAtOnce);
        QCOMPARE(child<QLabel>(at_once, "hint_label")->text(),
                 QStringLiteral("💡 Hinweis: SSHA ist die empfohlene Methode für OpenLDAP."));
    }

    void strength_and_confirmation_follow_the_fields() {
        PasswordDialog dialog;
        auto* confirm = child<QLineEdit>(dialog, "confirm_input");
        child<QLineEdit>(dialog, "password_input")->setText("abc");
        // Three lower-case letters: the label gives the rating and then each shortcoming found,
        // here length, digits and special characters.
        QCOMPARE(child<QLabel>(dialog, "strength_label")->text(),
                 QStringLiteral("Mittel (Zu kurz, Keine Zahlen, Keine Sonderzeichen)"));
        auto* meter = child<PasswordStrengthMeter>(dialog, "strength_meter");
        // 45 lies between the tested limits 24 (red) and 74 (yellow), and so gets the orange
        // checked in the next line.
        QCOMPARE(meter->value(), 45);
        QVERIFY(meter->styleSheet().contains("#e67e22"));
        // An empty confirmation is not marked although it differs from "abc", so the field does
        // not turn red before the user has reached it.
        QVERIFY(confirm->styleSheet().isEmpty());
        confirm->setText("abd");
        QVERIFY(confirm->styleSheet().contains("1px solid #e74c3c"));
        confirm->setText("abc");
        QVERIFY(confirm->styleSheet().isEmpty());
        // A change of the password field alone re-runs the check.
        child<QLineEdit>(dialog, "password_input")->setText("abcd");
        QVERIFY(confirm->styleSheet().contains("#e74c3c"));
        // The values sit at the edges of the color ranges: 24 is still red, 74 still yellow, and
        // 75 already green.
        QCOMPARE(PasswordStrengthMeter::color_for(24), QStringLiteral("#e74c3c"));
        QCOMPARE(PasswordStrengthMeter::color_for(74), QStringLiteral("#f1c40f"));
        QCOMPARE(PasswordStrengthMeter::color_for(75), QStringLiteral("#27ae60"));
    }

    void generate_shows_and_fills_both_fields() {
        PasswordDialog dialog;
        // 20 differs from the default of 16, so the size check below shows that the spin box is
        // obeyed.
        child<QSpinBox>(dialog, "length_spin")->setValue(20);
        // With three of the four character classes switched off, digits alone may appear, which a
        // simple pattern can check for any random result.
        child<QCheckBox>(dialog, "lower_check")->setChecked(false);
        child<QCheckBox>(dialog, "upper_check")->setChecked(false);
        child<QCheckBox>(dialog, "special_check")->setChecked(false);
        child<QPushButton>(dialog, "generate_button")->click();
        const QString password = child<QLineEdit>(dialog, "password_input")->text();
        QCOMPARE(password.size(), 20);
        QVERIFY(QRegularExpression("^[0-9]+$").match(password).hasMatch());
        QCOMPARE(child<QLineEdit>(dialog, "confirm_input")->text(), password);
        // A generated password is shown in clear text, since the user has not typed it and must be
        // able to read it. Both fields and the button's symbol switch together, and the button
        // hides both again.
        QCOMPARE(child<QLineEdit>(dialog, "password_input")->echoMode(), QLineEdit::Normal);
        QCOMPARE(child<QLineEdit>(dialog, "confirm_input")->echoMode(), QLineEdit::Normal);
        QCOMPARE(child<QPushButton>(dialog, "visibility_button")->text(), QStringLiteral("🔒"));
        QVERIFY(child<QLabel>(dialog, "strength_label")->text() != QStringLiteral("Kein Passwort"));
        child<QPushButton>(dialog, "visibility_button")->click();
        QCOMPARE(child<QLineEdit>(dialog, "confirm_input")->echoMode(), QLineEdit::Password);
        QCOMPARE(child<QPushButton>(dialog, "visibility_button")->text(), QStringLiteral("👁"));
    }

    void copy_puts_the_password_on_the_clipboard() {
        PasswordDialog dialog;
        auto* copy = child<QPushButton>(dialog, "copy_button");
        // A known text on the clipboard makes it visible that copying an empty field changes
        // nothing, neither the clipboard nor the button's symbol.
        QApplication::clipboard()->setText("before");
        copy->click();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(copy->text(), QStringLiteral("📋"));
        child<QLineEdit>(dialog, "password_input")->setText("Secret-42");
        copy->click();
        // The second click comes while the button already shows the check mark. The old symbol
        // must still return afterwards, which would fail if the click took the current text as the
        // one to restore.
        copy->click();
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Secret-42"));
        QCOMPARE(copy->text(), QStringLiteral("✓"));
        // The symbol changes back some time later, so the check polls for up to 3 seconds while
        // events are processed.
        QTRY_COMPARE_WITH_TIMEOUT(copy->text(), QStringLiteral("📋"), 3000);
    }

    void ok_checks_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirmation");
        QTest::addColumn<int>("answer"); // to the weak-password question
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("accepted");
        // An answer of 0 stands for no scripted answer, used in the rows where no question is
        // expected.
        QTest::newRow("empty") << ""
                               << "" << 0 << "warning | Fehler | Bitte geben Sie ein Passwort ein." << false;
        // Long enough and different in the last letter, so the comparison of the fields is what
        // stops it.
        QTest::newRow("mismatch") << "abcdef"
                                  << "abcdeg" << 0
                                  << "warning | Fehler | Die Passwörter stimmen nicht überein." << false;
        // Too short is a refusal, not a question: "abc" rates 45 on the meter and is still turned
        // down.
        QTest::newRow("three characters")
            << "abc"
            << "abc" << 0 << "warning | Fehler | Das Passwort muss mindestens 4 Zeichen lang sein." << false;
        // Four characters pass the length check, but one repeated letter is rated weak. With
        // "abcd" in the last row, of the same length and also all lower case, no question comes.
        QTest::newRow("weak, No")
            << "aaaa"
            << "aaaa" << int(QMessageBox::No)
            << "question | Schwaches Passwort | Das Passwort ist relativ schwach. Trotzdem "
               "verwenden?"
            << false;
        QTest::newRow("weak, Yes")
            << "aaaa"
            << "aaaa" << int(QMessageBox::Yes)
            << "question | Schwaches Passwort | Das Passwort ist relativ schwach. Trotzdem "
               "verwenden?"
            << true;
        QTest::newRow("four distinct") << "abcd"
                                       << "abcd" << 0 << "" << true;
    }
    void ok_checks() {
        QFETCH(QString, password);
        QFETCH(QString, confirmation);
        QFETCH(int, answer);
        QFETCH(QString, shown);
        QFETCH(bool, accepted);
        ScriptedPrompts scripted;
        // The answer must be queued before the click on OK, because the question is asked and
        // answered within that click.
        if (answer)
            scripted.answer(QMessageBox::StandardButton(answer));
        PromptsOverride over(scripted);
        PasswordDialog dialog;
        type_both(dialog, password, confirmation);
        click_ok(dialog);
        QStringList calls;
        for (const auto& call : scripted.calls)
            calls << call.kind + " | " + call.title + " | " + call.text;
        // Comparing the whole list also shows that the first failed check ends the sequence: no
        // row expects more than one prompt.
        QCOMPARE(calls, shown.isEmpty() ? QStringList() : QStringList{shown});
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
        QCOMPARE(dialog.get_password().has_value(), accepted);
        if (accepted) {
            // The prefix {SSHA} has 6 characters. The Base64 text after it decodes to the 20 bytes
            // of the SHA-1 digest followed by the salt. The salt is random, so the value cannot be
            // compared with a fixed text; instead the digest is computed again from the password
            // and that salt.
            const QByteArray raw = QByteArray::fromBase64(dialog.get_password()->mid(6).toLatin1());
            QVERIFY(dialog.get_password()->startsWith("{SSHA}"));
            QCOMPARE(QCryptographicHash::hash(password.toUtf8() + raw.mid(20), QCryptographicHash::Sha1),
                     raw.left(20));
        }
    }

    void chosen_scheme_and_cancel() {
        ScriptedPrompts scripted;
        PromptsOverride over(scripted);
        PasswordDialog dialog;
        // Strong enough to raise no question, which the empty list of calls at the end confirms
        // for both dialogs.
        type_both(dialog, "Kz8#wq!Lp2", "Kz8#wq!Lp2");
        auto* combo = child<QComboBox>(dialog, "method_combo");
        combo->setCurrentIndex(combo->findData("{CLEARTEXT}"));
        click_ok(dialog);
        // For {CLEARTEXT} the result is the bare password without a scheme in front, unlike the
        // {SSHA} value above.
        QCOMPARE(dialog.get_password(), std::optional<QString>("Kz8#wq!Lp2"));

        PasswordDialog cancelled;
        type_both(cancelled, "Kz8#wq!Lp2", "Kz8#wq!Lp2");
        // Both fields hold a valid, matching password, so it is the cancelling alone that leaves
        // get_password() empty.
        child<QDialogButtonBox>(cancelled, "button_box")->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(cancelled.result(), int(QDialog::Rejected));
        QVERIFY(!cancelled.get_password());
        QVERIFY(scripted.calls.isEmpty());
    }
};

// QTEST_MAIN creates the QApplication that the widgets and the clipboard need before the first
// test runs.
QTEST_MAIN(TestPasswordDialog)
#include "test_password_dialog.moc"
