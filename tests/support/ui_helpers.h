#pragma once

// Helpers for widget tests (header-only: only the ui tests, which link the widgets, include it).

#include "ui/prompts.h"
#include "utils/secret_store.h"

#include <QAbstractButton>
#include <QByteArray>
#include <QLabel>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

// The named child; a missing widget ends the test executable with its name.
template <typename T> T* child(const QObject& parent, const char* name) {
    T* widget = parent.findChild<T*>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

// Values read from the server as text, for comparing with the expected ones.
inline QStringList utf8_texts(const QList<QByteArray>& values) {
    QStringList result;
    for (const QByteArray& value : values)
        result.append(QString::fromUtf8(value));
    return result;
}

// What the scripted prompts showed, one "kind | title | text" per prompt.
inline QStringList shown(const ScriptedPrompts& prompts) {
    QStringList result;
    for (const ScriptedPrompts::Call& call : prompts.calls)
        result << call.kind + QStringLiteral(" | ") + call.title + QStringLiteral(" | ") + call.text;
    return result;
}

// Texts of the shown labels and buttons under `window` that got less height than they need:
// what a too small window draws cut off or on top of each other.
inline QStringList squeezed_texts(const QWidget& window) {
    QStringList squeezed;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        const auto* label = qobject_cast<const QLabel*>(widget);
        const auto* button = qobject_cast<const QAbstractButton*>(widget);
        const QString text = label ? label->text() : button ? button->text() : QString();
        if (text.isEmpty() || !widget->isVisibleTo(&window))
            continue;
        if (widget->height() < widget->minimumSizeHint().height())
            squeezed << text;
    }
    return squeezed;
}

// A credential store that cannot be reached: every call fails.
class UnreachableSecretStore final : public SecretStore {
public:
    ReadResult read(const QString&, const QString&) override {
        return {Status::Error, {}, QStringLiteral("kein Schlüsselbund")};
    }
    bool store(const QString&, const QString&, const QString&, QString* error) override {
        return fail(error);
    }
    bool remove(const QString&, const QString&, QString* error) override { return fail(error); }

private:
    static bool fail(QString* error) {
        if (error)
            *error = QStringLiteral("kein Schlüsselbund");
        return false;
    }
};
