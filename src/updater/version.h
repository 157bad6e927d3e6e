#pragma once

// Release version texts such as "1.2.10", "v1.3" or "2.0rc1", compared component by component.

#include <QList>
#include <QString>

#include <optional>

struct ReleaseVersion {
    QList<int> release;
    // 0 alpha, 1 beta, 2 release candidate, 3 final release (orders after its pre-releases).
    int stage = 3;
    int stage_number = 0;
};

// No value for a text that is not a release version.
std::optional<ReleaseVersion> parse_version(const QString& text);

// Negative, zero or positive as a is older than, equal to or newer than b. Missing trailing
// release components count as zero.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// Whether `candidate` is strictly newer than `current`. Throws std::invalid_argument with a German
// message when either text is not a version.
bool is_newer_version(const QString& candidate, const QString& current);

// The text without every leading "v".
QString strip_version_prefix(QString text);
