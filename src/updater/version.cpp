/*
 * Turns version texts into lists of numbers plus a pre-release stage and orders those, so that
 * 1.2.10 ranks above 1.2.9, which a plain text comparison would reverse. The parser reports an
 * unreadable text as no value, and the newer-than test, which parses both of its texts before
 * comparing them, turns that into an exception.
 */
#include "updater/version.h"

#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

// Outer whitespace and letter case are ignored, but the whole text must match: "1.2-foo" gives no
// value. "2.0rc1" becomes release {2, 0}, stage 2, stage_number 1.
std::optional<ReleaseVersion> parse_version(const QString& text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^v?(\d+(?:\.\d+)*)(?:[-_.]?(a|alpha|b|beta|c|rc|pre|preview)[-_.]?(\d+)?)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    ReleaseVersion version;
    for (const QString& part : match.captured(1).split(u'.')) {
        bool ok = false;
        const int number = part.toInt(&ok);
        if (!ok)
            return std::nullopt; // too large for a component
        version.release.append(number);
    }
    const QString stage = match.captured(2).toLower();
    if (!stage.isEmpty()) {
        // The pattern lets only a few spellings through, so the first letter decides; c, rc, pre
        // and preview all count as stage 2.
        if (stage.startsWith(u'a'))
            version.stage = 0;
        else if (stage.startsWith(u'b'))
            version.stage = 1;
        else
            version.stage = 2;
        bool ok = true;
        const QString number = match.captured(3);
        version.stage_number = number.isEmpty() ? 0 : number.toInt(&ok);
        if (!ok)
            return std::nullopt;
    }
    return version;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
    const qsizetype length = std::max(a.release.size(), b.release.size());
    for (qsizetype i = 0; i < length; ++i) {
        const int left = a.release.value(i, 0);
        const int right = b.release.value(i, 0);
        if (left != right)
            return left < right ? -1 : 1;
    }
    // Reached only when the release numbers are equal: 2.0rc1 (stage 2) is older than 2.0 (stage
    // 3).
    if (a.stage != b.stage)
        return a.stage < b.stage ? -1 : 1;
    if (a.stage_number != b.stage_number)
        return a.stage_number < b.stage_number ? -1 : 1;
    return 0;
}

bool is_newer_version(const QString& candidate, const QString& current) {
    const auto newer = parse_version(candidate);
    if (!newer)
        throw std::invalid_argument(
            QStringLiteral("Ungültige Versionsangabe: %1").arg(candidate).toStdString());
    const auto installed = parse_version(current);
    if (!installed)
        throw std::invalid_argument(
            QStringLiteral("Ungültige Versionsangabe: %1").arg(current).toStdString());
    return compare_versions(*newer, *installed) > 0;
}

QString strip_version_prefix(QString text) {
    while (text.startsWith(u'v'))
        text.remove(0, 1);
    return text;
}
