/*
 * Drives the column dialog through its widgets and checks what reaches the store and its JSON
 * file. Each test gets a new home, a store on a file in it and a dialog on that store; the tests
 * then move entries between the active and the available list. Such edits stay in the lists until
 * ok_button writes them to the store and the file, while cancel_button drops them. Resetting is
 * the exception: it is saved at once and survives a cancel.
 */
#include "stores/tree_columns_store.h"
#include "ui/prompts.h"
#include "ui/tree_columns.h"

#include "support/test_env.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>

namespace {

QStringList item_texts(const QListWidget* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts;
}

// Matches the whole text, label and attribute together, as in "E-Mail (mail)". Gives null when
// there is no such entry, which the tests also use to show that an entry has left a list.
QListWidgetItem* find_item(QListWidget* list, const QString& text) {
    const QList<QListWidgetItem*> found = list->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

using Columns = QList<TreeColumnConfig>;

} // namespace

class TestTreeColumnsDialog : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_home = std::make_unique<TempHome>();
        // Nothing is written to this path yet, so the store starts with the default columns;
        // cancel_changes_nothing() relies on the file not existing.
        m_store = std::make_unique<TreeColumnsManager>(m_home->file("cfg/tree_columns.json"));
        m_dialog = std::make_unique<ColumnConfigDialog>(*m_store);
        m_active = m_dialog->findChild<QListWidget*>("active_list");
        m_available = m_dialog->findChild<QListWidget*>("available_list");
        // A failure in init() makes Qt Test skip the test itself, so the slots can use both
        // pointers unchecked.
        QVERIFY(m_active && m_available);
    }
    void cleanup() {
        // The dialog goes first because it was built on *m_store, and the home last because the
        // store's file is in it.
        m_dialog.reset();
        m_store.reset();
        m_home.reset();
    }

    void lists_start_from_the_visible_columns() {
        QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Spalten konfigurieren"));
        QCOMPARE(m_dialog->minimumSize(), QSize(500, 400));
        QCOMPARE(item_texts(m_active), QStringList({"🔒 Name", "Objektklasse (objectClass)"}));
        // The name column is fixed in place, which the lock in its text also shows.
        QVERIFY(!(m_active->item(0)->flags() & Qt::ItemIsSelectable));
        // One fewer than all common attributes: objectClass is already active and must not be
        // offered twice.
        QCOMPARE(m_available->count(), COMMON_ATTRIBUTES.size() - 1);
        QCOMPARE(m_available->item(0)->text(), QStringLiteral("Common Name (cn)"));
        QCOMPARE(m_available->item(m_available->count() - 1)->text(),
                 QStringLiteral("Login-Shell (loginShell)"));
        QVERIFY(!find_item(m_available, "Objektklasse (objectClass)"));
    }

    void adding_mail_keeps_its_width_and_the_hidden_defaults() {
        QSignalSpy spy(m_dialog.get(), &ColumnConfigDialog::columns_changed);
        m_available->setCurrentItem(find_item(m_available, "E-Mail (mail)"));
        button("add_button")->click();
        QCOMPARE(item_texts(m_active),
                 QStringList({"🔒 Name", "Objektklasse (objectClass)", "E-Mail (mail)"}));
        QVERIFY(!find_item(m_available, "E-Mail (mail)"));

        button("ok_button")->click();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(m_dialog->result(), int(QDialog::Accepted));
        // Visible columns come first, in the order of the active list, then the defaults that stay
        // hidden. "mail" was a hidden default and keeps its width of 200 when it is shown, instead
        // of the 150 a new custom column gets.
        const Columns expected{TreeColumnConfig("_name", "Name", 250),
                               TreeColumnConfig("objectClass", "Objektklasse", 150),
                               TreeColumnConfig("mail", "E-Mail", 200),
                               TreeColumnConfig("uid", "Benutzer-ID", 100, false),
                               TreeColumnConfig("description", "Beschreibung", 200, false),
                               TreeColumnConfig("telephoneNumber", "Telefon", 120, false),
                               TreeColumnConfig("ou", "Abteilung", 150, false),
                               TreeColumnConfig("cn", "Common Name", 150, false)};
        QCOMPARE(m_store->columns, expected);
        // A second manager on the same file shows that the columns were saved and can be loaded,
        // not just changed in memory.
        QCOMPARE(TreeColumnsManager(m_store->config_file()).columns, expected);
    }

    void double_click_adds() {
        QListWidgetItem* item = find_item(m_available, "Nachname (sn)");
        m_available->setCurrentItem(item);
        // Emitting the signal stands in for the mouse. The check below goes by position, because
        // the dialog may have replaced the item by then.
        emit m_available->itemDoubleClicked(item);
        QCOMPARE(m_active->item(2)->text(), QStringLiteral("Nachname (sn)"));
    }

    void removed_column_is_dropped_from_the_file() {
        m_active->setCurrentRow(1);
        QVERIFY(button("remove_button")->isEnabled());
        button("remove_button")->click();
        QCOMPARE(item_texts(m_active), QStringList({"🔒 Name"}));
        // A removed column goes to the end of the available list, not back to its old place.
        QCOMPARE(m_available->item(m_available->count() - 1)->text(),
                 QStringLiteral("Objektklasse (objectClass)"));
        button("ok_button")->click();
        // The eight defaults less objectClass. A removed column is not kept as a hidden entry,
        // unlike the defaults that were never shown.
        QCOMPARE(m_store->columns.size(), 7);
        QCOMPARE(m_store->columns.first(), TreeColumnConfig("_name", "Name", 250));
        QVERIFY(!read_file(m_store->config_file()).contains("objectClass"));
    }

    void custom_columns() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        auto* attribute = m_dialog->findChild<QLineEdit*>("custom_attribute_input");
        auto* label = m_dialog->findChild<QLineEdit*>("custom_label_input");
        auto add = [&](const QString& a, const QString& l) {
            attribute->setText(a);
            label->setText(l);
            button("custom_add_button")->click();
        };

        add("  ", "Leer");
        add("objectClass", "");
        // Attribute names are compared without regard to case, so this is the same column as
        // objectClass.
        add("OBJECTCLASS", "");
        QCOMPARE(scripted.calls.size(), 3);
        QCOMPARE(scripted.calls[0].kind, QStringLiteral("warning"));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Fehler"));
        QCOMPARE(scripted.calls[0].text, QStringLiteral("Bitte geben Sie ein Attribut an."));
        QCOMPARE(scripted.calls[1].text, QStringLiteral("Dieses Attribut ist bereits aktiv."));
        QCOMPARE(scripted.calls[2].text, QStringLiteral("Dieses Attribut ist bereits aktiv."));
        QCOMPARE(m_active->count(), 2);
        QCOMPARE(attribute->text(), QStringLiteral("OBJECTCLASS")); // kept for correcting

        // The blanks are trimmed, and both inputs are emptied after success. The list shows "Raum
        // (alt) (roomNumber)", but the label saved below is "Raum", without the part in brackets.
        add(" roomNumber ", " Raum (alt) ");
        QCOMPARE(attribute->text(), QString());
        QCOMPARE(label->text(), QString());
        // Without a label, the attribute name serves as one.
        add("carLicense", "");
        add("mail", "Mail privat"); // also offered in the list: taken from there
        QVERIFY(!find_item(m_available, "E-Mail (mail)"));
        QCOMPARE(item_texts(m_active).mid(2),
                 QStringList({"Raum (alt) (roomNumber)", "carLicense (carLicense)", "Mail privat (mail)"}));

        button("ok_button")->click();
        // Custom columns get a width of 150; "mail" keeps its own 200 but takes the label typed by
        // the user.
        QCOMPARE(m_store->get_visible_columns(),
                 Columns({TreeColumnConfig("_name", "Name", 250),
                          TreeColumnConfig("objectClass", "Objektklasse", 150),
                          TreeColumnConfig("roomNumber", "Raum", 150),
                          TreeColumnConfig("carLicense", "carLicense", 150),
                          TreeColumnConfig("mail", "Mail privat", 200)}));
    }

    void button_states_and_moving() {
        for (const char* text : {"E-Mail (mail)", "Benutzer-ID (uid)"}) {
            m_available->setCurrentItem(find_item(m_available, text));
            QVERIFY(button("add_button")->isEnabled());
            button("add_button")->click();
        }
        // rows: Name, Objektklasse, E-Mail, Benutzer-ID
        struct State {
            int row;
            bool up, down, remove;
        };
        // Row 0 is locked and allows nothing. Row 1 cannot go up, since that would pass the name
        // column, and the last row cannot go down.
        for (const State& s : {State{0, false, false, false}, State{1, false, true, true},
                               State{2, true, true, true}, State{3, true, false, true}}) {
            m_active->setCurrentRow(s.row);
            // The name row can be current although it cannot be selected, so the buttons have to
            // handle it.
            QCOMPARE(m_active->currentRow(), s.row);
            QVERIFY2(button("up_button")->isEnabled() == s.up, qPrintable(QString::number(s.row)));
            QVERIFY2(button("down_button")->isEnabled() == s.down, qPrintable(QString::number(s.row)));
            QVERIFY2(button("remove_button")->isEnabled() == s.remove, qPrintable(QString::number(s.row)));
        }

        // Benutzer-ID goes from row 3 to 2 to 1 and stays the current row, so repeated clicks move
        // the same column. _move_up() then changes nothing, and one step down gives row 2, behind
        // Objektklasse.
        m_active->setCurrentRow(3);
        button("up_button")->click();
        button("up_button")->click();
        QCOMPARE(m_active->currentRow(), 1);
        QVERIFY(!button("up_button")->isEnabled());
        m_dialog->_move_up(); // nothing passes the name column, even when asked directly
        button("down_button")->click();
        QCOMPARE(m_active->currentRow(), 2);
        QCOMPARE(item_texts(m_active),
                 QStringList({"🔒 Name", "Objektklasse (objectClass)", "Benutzer-ID (uid)", "E-Mail (mail)"}));

        m_active->setCurrentRow(0);
        // Called directly because the button is disabled on row 0: the method has to protect the
        // name column by itself.
        m_dialog->_remove_column();
        QCOMPARE(m_active->count(), 4);

        button("ok_button")->click();
        QCOMPARE(m_store->get_column_headers(),
                 QStringList({"Name", "Objektklasse", "Benutzer-ID", "E-Mail"}));
        // The width of Benutzer-ID, 100, moved along with its column. value() gives a default
        // entry if the list is too short, so the check fails instead of aborting.
        QCOMPARE(m_store->get_visible_columns().value(2).width, 100);
    }

    void name_stays_first_after_a_drag() {
        // what an internal drag does to the list
        m_active->insertItem(0, m_active->takeItem(1));
        // The list itself allows the wrong order for now; the name column is put back in front
        // only when the dialog is accepted.
        QCOMPARE(m_active->item(1)->text(), QStringLiteral("🔒 Name"));
        button("ok_button")->click();
        QCOMPARE(m_store->get_column_headers(), QStringList({"Name", "Objektklasse"}));
    }

    void reset_survives_cancel() {
        ScriptedPrompts scripted;
        PromptsOverride use(scripted);
        m_store->columns = {TreeColumnConfig("_name", "Name", 250), TreeColumnConfig("sn", "Nachname", 90)};
        m_store->save();
        // Built after the store was changed: m_dialog was filled in init() and still shows the
        // defaults.
        ColumnConfigDialog dialog(*m_store);
        auto* active = dialog.findChild<QListWidget*>("active_list");
        QSignalSpy spy(&dialog, &ColumnConfigDialog::columns_changed);

        dialog.findChild<QPushButton*>("reset_button")->click(); // unanswered = No
        QCOMPARE(scripted.calls.size(), 1);
        QCOMPARE(scripted.calls[0].kind, QStringLiteral("question"));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Zurücksetzen"));
        QCOMPARE(scripted.calls[0].text,
                 QStringLiteral("Möchten Sie die Spalten-Konfiguration auf die Standardwerte zurücksetzen?"));
        QCOMPARE(item_texts(active), QStringList({"🔒 Name", "Nachname (sn)"}));

        // Supplies the answer to the next question; the first click had none and counted as No,
        // which left the list alone.
        scripted.answer(QMessageBox::Yes);
        dialog.findChild<QPushButton*>("reset_button")->click();
        QCOMPARE(item_texts(active), QStringList({"🔒 Name", "Objektklasse (objectClass)"}));
        QVERIFY(dialog.findChild<QListWidget*>("available_list")
                    ->findItems("Nachname (sn)", Qt::MatchExactly)
                    .size() == 1);
        // Already in the file before any button closes the dialog. Cancelling afterwards does not
        // bring "sn" back, and columns_changed is not sent.
        QCOMPARE(TreeColumnsManager(m_store->config_file()).columns, DEFAULT_COLUMNS);

        dialog.findChild<QPushButton*>("cancel_button")->click();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(spy.size(), 0);
        QCOMPARE(m_store->columns, DEFAULT_COLUMNS);
    }

    void cancel_changes_nothing() {
        QSignalSpy spy(m_dialog.get(), &ColumnConfigDialog::columns_changed);
        m_active->setCurrentRow(1);
        button("remove_button")->click();
        button("cancel_button")->click();
        QCOMPARE(spy.size(), 0);
        QCOMPARE(m_store->columns, DEFAULT_COLUMNS);
        // Not even a file with the defaults may appear: removing a column touches only the lists
        // until OK.
        QVERIFY(!QFileInfo::exists(m_store->config_file()));
    }

private:
    QPushButton* button(const char* name) {
        auto* found = m_dialog->findChild<QPushButton*>(name);
        // A QVERIFY cannot be used in a function that returns a value, so a misspelt name ends the
        // program here with its name instead of giving callers a null pointer.
        if (!found)
            qFatal("no button %s", name);
        return found;
    }

    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<TreeColumnsManager> m_store;
    std::unique_ptr<ColumnConfigDialog> m_dialog;
    // Both lists belong to the dialog and are gone once m_dialog is reset; init() looks them up
    // again for each test.
    QListWidget* m_active = nullptr;
    QListWidget* m_available = nullptr;
};

QTEST_MAIN(TestTreeColumnsDialog)
#include "test_tree_columns_dialog.moc"
