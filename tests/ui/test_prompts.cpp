#include "ui/prompts.h"

#include <QtTest>

class TestPrompts : public QObject {
    Q_OBJECT

private slots:
    void scripted_answers_in_order_and_records_every_call() {
        ScriptedPrompts scripted;
        scripted.answer(QMessageBox::Yes).answer_text(QStringLiteral("neu")).answer_text(std::nullopt);
        scripted.answer_text(QStringLiteral("/tmp/x.ldif"));
        PromptsOverride guard(scripted);

        QWidget* parent = nullptr;
        // A plain message box needs no answer and leaves the queue alone.
        QCOMPARE(prompts().critical(parent, "Fehler", "kaputt"), QMessageBox::Ok);
        QCOMPARE(prompts().question(parent, "Löschen", "Wirklich?"), QMessageBox::Yes);
        QCOMPARE(prompts().get_text(parent, "Umbenennen", "Neuer Name:"), std::optional<QString>("neu"));
        QCOMPARE(prompts().get_item(parent, "Wahl", "Typ:", {"a", "b"}), std::optional<QString>());
        QCOMPARE(prompts().get_open_file(parent, "Öffnen", "/home", "LDIF (*.ldif)"),
                 QStringLiteral("/tmp/x.ldif"));
        QCOMPARE(scripted.unanswered, 0);

        // With the queue empty the cancelling answer is given and counted.
        QCOMPARE(prompts().question(parent, "Frage", "Weiter?"), QMessageBox::No);
        QCOMPARE(prompts().warning(parent, "Achtung", "Speichern?", QMessageBox::Save | QMessageBox::Cancel),
                 QMessageBox::Cancel);
        QCOMPARE(prompts().question(parent, "Frage", "Weiter?", QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::Yes),
                 QMessageBox::Yes);
        QCOMPARE(prompts().get_save_file(parent, "Speichern"), QString());
        QCOMPARE(scripted.unanswered, 4);

        QStringList kinds;
        for (const ScriptedPrompts::Call& call : scripted.calls)
            kinds << call.kind;
        QCOMPARE(kinds, QStringList({"critical", "question", "get_text", "get_item", "get_open_file",
                                     "question", "warning", "question", "get_save_file"}));
        QCOMPARE(scripted.calls[0].title, QStringLiteral("Fehler"));
        QCOMPARE(scripted.calls[0].text, QStringLiteral("kaputt"));
        QCOMPARE(scripted.calls[2].text, QStringLiteral("Neuer Name:"));
        QCOMPARE(scripted.calls[3].items, QStringList({"a", "b"}));
    }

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
        QVERIFY(dynamic_cast<QtPrompts*>(standard));
    }
};

QTEST_MAIN(TestPrompts)
#include "test_prompts.moc"
