#pragma once

// Text from the directory as the user sees it: control characters never act (no line break from
// an escaped CR in a DN, no tab, no bell), they are shown as their escape.

#include <QString>

// Each control character (C0, DEL, C1, U+2028/U+2029) as the escape of RFC 4514, a backslash and
// two hex digits per UTF-8 byte: "cn=a\0Db", U+2028 as "\E2\80\A8". With keep_line_feeds, LF stays a line
// break (multi-line values such as descriptions); a DN keeps none.
QString visible_control_characters(const QString& text, bool keep_line_feeds = false);
