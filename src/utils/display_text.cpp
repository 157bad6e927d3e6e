/*
 * Replaces control characters in a text with visible backslash escapes, copying nothing when there
 * are none.
 */
#include "utils/display_text.h"

namespace {
bool is_control(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}
} // namespace

QString visible_control_characters(const QString& text, bool keep_line_feeds) {
    qsizetype i = 0;
    while (i < text.size() &&
           !(is_control(text.at(i).unicode()) && !(keep_line_feeds && text.at(i) == u'\n')))
        ++i;
    if (i == text.size())
        return text;
    QString shown = text.left(i);
    shown.reserve(text.size() + 16);
    // Works on UTF-16 units; surrogates are not control characters, so pairs pass through intact.
    // A tab becomes "\09", while U+0085 takes two bytes in UTF-8 and becomes "\C2\85".
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (!is_control(c) || (keep_line_feeds && c == u'\n')) {
            shown += QChar(c);
            continue;
        }
        // One "\XX" per UTF-8 byte, as RFC 4514 escapes it.
        for (const char byte : QString(QChar(c)).toUtf8())
            shown += QStringLiteral("\\%1")
                         .arg(uint(static_cast<unsigned char>(byte)), 2, 16, QLatin1Char('0'))
                         .toUpper();
    }
    return shown;
}
