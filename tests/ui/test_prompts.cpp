/*
 * Checks both ways of answering the application's questions: scripted prompts, which hand out
 * queued answers and record each call, and Qt prompts, which open real dialogs. The scripted ones
 * are reached through prompts() while a PromptsOverride is in scope. The Qt ones block until their
 * dialog closes, so with_modal_dialog() inspects and closes it from a timer that fires meanwhile.
 * What the timer callback sees is copied into local variables and mostly compared after the call
 * has returned.
 */
#include "ui/prompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// Holds a bold tag, an image and a link, which a label left on automatic format detection could
// take for rich text.
const QString MARKUP_DN =
    QStringLiteral("cn=<b>fett</b> <img src=\"file:///tmp/bild.png\"> <a href=\"x\">x</a>,dc=example,dc=org");

// Calls `show`, which opens a modal dialog; once it is up, hands it to `handle`, which looks at
// it and closes it. Returns whether a dialog was seen.
bool with_modal_dialog(const std::function<void()>& show, const std::function<void(QWidget*)>& handle) {
    bool seen = false;
    // The dialog runs its own event loop inside show(), and that loop also serves this timer, so
    // the callback can reach the dialog while the caller is blocked.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || seen)
            return;
        // Set before the handler runs, so that a further tick cannot handle a dialog a second
        // time.
        seen = true;
        handle(modal);
    });
    // Must start before show(), which does not return until the dialog is closed.
    poll.start();
    show();
    return seen;
}

// The message box's text label, as Qt names it.
QLabel* message_label(QWidget* box) {
    // Returns null when there is no such label, so callers check the result.
    return box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
}

} // namespace

class TestPrompts : public QObject {
    Q_OBJECT

private slots:
    void scripted_answers_in_order_and_records_every_call() {
        ScriptedPrompts scripted;
        // Answers are used in the order they were queued; std::nullopt stands for a cancelled
        // input.
        scripted.answer(QMessageBox::Yes).answer_text(QStringLiteral("neu")).answer_text(std::nullopt);
        scripted.answer_text(QStringLiteral("/tmp/x.ldif"));
        PromptsOverride guard(scripted);

        QWidget* parent = nullptr;
        // A plain message box needs no answer and leaves the queue alone.
        QCOMPARE(prompts().critical(parent, "Fehler", "kaputt"), QMessageBox::Ok);
        QCOMPARE(prompts().question(parent, "Löschen", "Wirklich?"), QMessageBox::Yes);
        QCOMPARE(prompts().get_text(parent, "Umbenennen", "Neuer Name:"), std::optional<QString>("neu"));
        QCOMPARE(prompts().get_item(parent, "Wahl", "Typ:", {"a", "b"}), std::optional<QString>());
        // File dialogs draw on the same queue as text inputs and return a plain string.
        QCOMPARE(prompts().get_open_file(parent, "Öffnen", "/home", "LDIF (*.ldif)"),
                 QStringLiteral("/tmp/x.ldif"));
        QCOMPARE(scripted.unanswered, 0);

        // With the queue empty the cancelling answer is given and counted.
        QCOMPARE(prompts().question(parent, "Frage", "Weiter?"), QMessageBox::No);
        // Here the warning offers a real choice, so unlike a box with only OK it needs an answer,
        // and the missing one is counted.
        QCOMPARE(prompts().warning(parent, "Achtung", "Speichern?", QMessageBox::Save | QMessageBox::Cancel),
                 QMessageBox::Cancel);
        // A default button given by the caller takes precedence over No.
        QCOMPARE(prompts().question(parent, "Frage", "Weiter?", QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::Yes),
                 QMessageBox::Yes);
        QCOMPARE(prompts().get_save_file(parent, "Speichern"), QString());
        // Two questions, the warning and the save dialog went without a queued answer.
        QCOMPARE(scripted.unanswered, 4);

        QStringList kinds;
        for (const ScriptedPrompts::Call& call : scripted.calls)
            kinds << call.kind;
        // Calls without an answer are recorded too, which makes nine in all. The indexes used
        // below follow this order.
        QCOMPARE(kinds, QStringList({"critical", "question", "get_text", "get_item", "get_open_file",
                                     "question", "warning", "question", "get_save_file"}));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Fehler"));
        QCOMPARE(scripted.calls[0].text, QStringLiteral("kaputt"));
        QCOMPARE(scripted.calls[2].text, QStringLiteral("Neuer Name:"));
        QCOMPARE(scripted.calls[3].items, QStringList({"a", "b"}));
    }

    // DNs and server messages reach the boxes as they are: markup in them is shown as text, never
    // rendered (no bold, no image, no link). Only the "Über" box is rich text.
    void qt_message_boxes_show_markup_literally_data() {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"information", "warning", "critical", "question"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }
    void qt_message_boxes_show_markup_literally() {
        QFETCH(QString, kind);
        QtPrompts qt;
        const QString text = QStringLiteral("Eintrag '%1' nicht gefunden.").arg(MARKUP_DN);
        const bool asks = kind == u"question";
        // Starts with a value other than the expected one, so the comparison cannot pass unless
        // the callback has run.
        Qt::TextFormat format = Qt::AutoText;
        QString shown;
        QMessageBox::StandardButton answer = QMessageBox::NoButton;
        const bool seen = with_modal_dialog(
            [&] {
                if (kind == u"information")
                    answer =
                        qt.information(nullptr, "Information", text, QMessageBox::Ok, QMessageBox::NoButton);
                else if (kind == u"warning")
                    answer = qt.warning(nullptr, "Warnung", text, QMessageBox::Ok, QMessageBox::NoButton);
                else if (kind == u"critical")
                    answer = qt.critical(nullptr, "Fehler", text, QMessageBox::Ok, QMessageBox::NoButton);
                else
                    answer = qt.question(nullptr, "Frage", text, QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::No);
            },
            [&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box);
                QCOMPARE(box->textFormat(), Qt::PlainText);
                QLabel* label = message_label(box);
                QVERIFY(label);
                // The label does the drawing, so its format is checked in addition to that of the
                // box.
                format = label->textFormat();
                shown = label->text();
                // For a question Yes is pressed although No is the default, so the answer returned
                // must come from this click.
                box->button(asks ? QMessageBox::Yes : QMessageBox::Ok)->click();
            });
        QVERIFY(seen);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown, text);
        QCOMPARE(answer, asks ? QMessageBox::Yes : QMessageBox::Ok);
    }

    void qt_input_labels_show_markup_literally() {
        QtPrompts qt;
        const QString label_text = QStringLiteral("Neuer Name für %1:").arg(MARKUP_DN);
        for (const bool item : {false, true}) {
            QList<Qt::TextFormat> formats;
            std::optional<QString> answer;
            const bool seen = with_modal_dialog(
                [&] {
                    // Index 1 preselects "<b>b</b>" and the text input starts with "alt";
                    // accepting the dialog unchanged has to return exactly these.
                    answer = item ? qt.get_item(nullptr, "Wahl", label_text, {"a", "<b>b</b>"}, 1, false)
                                  : qt.get_text(nullptr, "Umbenennen", label_text, QLineEdit::Normal, "alt");
                },
                [&](QWidget* modal) {
                    auto* dialog = qobject_cast<QInputDialog*>(modal);
                    QVERIFY(dialog);
                    // The label is recognised by its literal text. The list compared later must
                    // hold exactly one entry, so a missing label fails as well.
                    for (QLabel* label : dialog->findChildren<QLabel*>())
                        if (label->text() == label_text)
                            formats.append(label->textFormat());
                    QCOMPARE(dialog->textValue(), item ? QStringLiteral("<b>b</b>") : QStringLiteral("alt"));
                    dialog->accept();
                });
            QVERIFY(seen);
            QCOMPARE(formats, QList<Qt::TextFormat>{Qt::PlainText});
            QCOMPARE(answer, std::optional<QString>(item ? "<b>b</b>" : "alt"));
        }
    }

    // The counterpart to the tests above: the application supplies this text itself, and its
    // markup is meant to be rendered.
    void qt_about_box_is_rich_text() {
        QtPrompts qt;
        Qt::TextFormat format = Qt::AutoText;
        const bool seen =
            with_modal_dialog([&] { qt.about(nullptr, "Über Quorvia", "<h2>Quorvia</h2><p>Version 1</p>"); },
                              [&](QWidget* modal) {
                                  auto* box = qobject_cast<QMessageBox*>(modal);
                                  QVERIFY(box);
                                  format = box->textFormat();
                                  box->button(QMessageBox::Ok)->click();
                              });
        QVERIFY(seen);
        QCOMPARE(format, Qt::RichText);
    }

    // Guards nest: leaving a scope brings back what was active on entering it, so the order here
    // is inner, outer, standard.
    void guard_restores_the_previous_prompts() {
        Prompts* const standard = &prompts();
        ScriptedPrompts outer, inner;
        {
            PromptsOverride first(outer);
            {
                PromptsOverride second(inner);
                QCOMPARE(&prompts(), static_cast<Prompts*>(&inner));
            }
            QCOMPARE(&prompts(), static_cast<Prompts*>(&outer));
        }
        QCOMPARE(&prompts(), standard);
        // With no guard active, the prompts in use are the ones that open real Qt dialogs.
        QVERIFY(dynamic_cast<QtPrompts*>(standard));
    }
};

QTEST_MAIN(TestPrompts)
#include "test_prompts.moc"
