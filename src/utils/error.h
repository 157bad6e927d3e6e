#pragma once

// The one base of the program's own errors, and the text of any failure for a message.

#include <QString>

#include <exception>
#include <stdexcept>

// A failure the program reports itself: its message is German and fit to be shown as it stands.
class QuorviaError : public std::runtime_error {
public:
    explicit QuorviaError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromUtf8(what()); }
};

// The text of any exception: a QuorviaError's message, a library's what() read as UTF-8.
inline QString error_message(const std::exception& error) {
    return QString::fromUtf8(error.what());
}
