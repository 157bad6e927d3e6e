/*
 * Asks up to three web sources in turn for a newer version and returns the first offer as a map.
 * Each source method fetches JSON through one shared helper, compares the reported version with
 * current_version and either builds the map, returns no value or throws SourceError. The loop in
 * check_for_updates records such an error and goes on to the next source. The failure list and the
 * stop token are members rewritten by each check, so one object must not run two checks at the
 * same time.
 */
#include "updater/version_checker.h"

#include "config.h"
#include "updater/https_fetch.h"
#include "updater/update_settings.h"
#include "updater/version.h"
#include "utils/error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QSysInfo>
#include <QUrlQuery>

namespace {
Q_LOGGING_CATEGORY(lc_version_checker, "updater.version_checker")

// A failure of one source: the next one is asked.
class SourceError : public QuorviaError {
public:
    using QuorviaError::QuorviaError;
};

// A missing key and a JSON null are treated alike. A number is rejected too, not converted: a
// version sent as 1.10 instead of "1.10" would lose its last zero.
QString required_text(const QVariantMap& answer, const QString& key) {
    const QVariant value = answer.value(key);
    if (!value.isValid() || value.isNull())
        throw SourceError(QStringLiteral("Schlüssel '%1' fehlt in der Antwort").arg(key));
    if (value.typeId() != QMetaType::QString)
        throw SourceError(QStringLiteral("Schlüssel '%1' ist kein Text").arg(key));
    return value.toString();
}

// Translates the parser's exception into a SourceError, so that an unreadable version text counts
// against this source alone. Untranslated, it would reach the outer handler of check_for_updates
// and end the check before the remaining sources are asked.
bool newer(const QString& latest, const QString& current) {
    try {
        return is_newer_version(latest, current);
    } catch (const std::invalid_argument& e) {
        throw SourceError(error_message(e));
    }
}

} // namespace

// The settings are read once, here. A server changed in the settings store later has no effect on
// an existing object.
VersionChecker::VersionChecker() : current_version(APP_VERSION), os_name(running_os()) {
    using namespace update_settings;
    const QString web = text(WEB_SERVER, DEFAULT_WEB_SERVER);
    update_api = web + QStringLiteral("/software/quorvia/api/update.php");
    website_api = web + QStringLiteral("/software/quorvia/api/version.php");
    github_api =
        text(GITHUB_SERVER, DEFAULT_GITHUB_SERVER) +
        QStringLiteral("/repos/%1/releases/latest").arg(text(GITHUB_REPOSITORY, DEFAULT_GITHUB_REPOSITORY));
}

// Qt names the kernel, not the product: "winnt" and "darwin" are mapped to the names filter_assets
// compares with, while "linux" and other names pass through unchanged.
QString VersionChecker::running_os() {
    const QString kernel = QSysInfo::kernelType();
    if (kernel == QStringLiteral("winnt"))
        return QStringLiteral("windows");
    if (kernel == QStringLiteral("darwin"))
        return QStringLiteral("macos");
    return kernel;
}

std::optional<QVariantMap> VersionChecker::check_for_updates(bool include_prerelease, std::stop_token stop) {
    Q_UNUSED(include_prerelease)
    m_failures.clear();
    // Kept as a member so that _get_json can hand it to each fetch, which lets a stop request end
    // a transfer under way and not just the loop.
    m_stop = std::move(stop);
    try {
        struct Source {
            const char* log_prefix;
            std::optional<QVariantMap> (VersionChecker::*check)();
        };
        const Source sources[] = {{"Update API Fehler", &VersionChecker::_check_update_api},
                                  {"GitHub API Fehler", &VersionChecker::_check_github},
                                  {"Website API Fehler", &VersionChecker::_check_website}};
        for (const Source& source : sources) {
            // A cancelled fetch surfaces as a SourceError and is caught below like any other
            // failure; this test then keeps the loop from asking the next source.
            if (m_stop.stop_requested())
                return std::nullopt;
            try {
                // A source that answers without a newer version adds no failure line, and the next
                // one is still asked. One such answer is therefore enough to keep
                // last_check_failed() false.
                if (auto info = (this->*source.check)())
                    return info;
            } catch (const SourceError& e) {
                const QString line =
                    QStringLiteral("%1: %2").arg(QLatin1String(source.log_prefix), error_message(e));
                qCDebug(lc_version_checker).noquote() << line;
                m_failures << line;
            }
        }
        qCDebug(lc_version_checker).noquote() << QStringLiteral("Keine Updates verfügbar");
    } catch (const std::exception& e) {
        qCCritical(lc_version_checker).noquote()
            << QStringLiteral("Fehler bei Update-Prüfung: %1").arg(error_message(e));
        // last_check_failed() looks for exactly three entries, so the one error is entered three
        // times to make the whole check count as failed.
        m_failures = {error_message(e), error_message(e), error_message(e)};
    }
    return std::nullopt;
}

QVariantMap VersionChecker::_get_json(const QString& url) {
    QByteArray body;
    FetchOptions options;
    options.deadline = timeout;
    options.stop = m_stop;
    const FetchResult result = https_fetch(
        QUrl(url), options,
        [&body](const QByteArray& chunk, FetchResult&) {
            body += chunk;
            return true;
        },
        QStringLiteral("Quorvia/%1").arg(current_version).toUtf8());
    // Tested before ok, so that a stop is reported as such and not as a network error.
    if (result.cancelled)
        throw SourceError(QStringLiteral("Abgebrochen"));
    if (!result.ok)
        throw SourceError(result.error);
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        throw SourceError(QStringLiteral("Ungültiges JSON: %1").arg(parse_error.errorString()));
    // An array is valid JSON too, but the callers look up keys and need an object.
    if (!document.isObject())
        throw SourceError(QStringLiteral("Ungültiges JSON: kein Objekt"));
    return document.object().toVariantMap();
}

// Takes two requests: the first asks whether there is an update, the second fetches the download
// list and is sent only once a newer version is confirmed. If the second fails, the offer is
// dropped and the next source is asked. A missing has_update counts as false.
std::optional<QVariantMap> VersionChecker::_check_update_api() {
    QUrl check_url(update_api);
    QUrlQuery check_query;
    check_query.addQueryItem(QStringLiteral("action"), QStringLiteral("check"));
    check_query.addQueryItem(QStringLiteral("current_version"), QStringLiteral("v") + current_version);
    check_url.setQuery(check_query);
    const QVariantMap answer = _get_json(check_url.toString());
    if (!answer.value(QStringLiteral("has_update"), false).toBool())
        return std::nullopt;
    const QString latest = strip_version_prefix(required_text(answer, QStringLiteral("latest_version")));
    // The service alone must not be able to offer an older build.
    if (!newer(latest, current_version))
        return std::nullopt;

    QUrl download_url(update_api);
    QUrlQuery download_query;
    download_query.addQueryItem(QStringLiteral("action"), QStringLiteral("download"));
    download_query.addQueryItem(QStringLiteral("platform"), QStringLiteral("auto"));
    download_url.setQuery(download_query);
    const QVariantMap downloads = _get_json(download_url.toString());
    // A missing key yields an empty map and the offer stands; a value of another type, such as a
    // list, makes the source fail.
    const QVariant all_downloads = downloads.value(QStringLiteral("all_downloads"), QVariantMap());
    if (all_downloads.typeId() != QMetaType::QVariantMap)
        throw SourceError(QStringLiteral("Schlüssel 'all_downloads' ist keine Zuordnung"));

    return QVariantMap{{QStringLiteral("version"), latest},
                       {QStringLiteral("release_notes"),
                        QStringLiteral("Neue Version verfügbar - siehe Changelog für Details")},
                       {QStringLiteral("all_downloads"), all_downloads}};
}

// Only tag_name is required. Missing notes, date or assets become empty values, and the version is
// offered even if no asset fits the system.
std::optional<QVariantMap> VersionChecker::_check_github() {
    const QVariantMap release = _get_json(github_api);
    const QString latest = strip_version_prefix(required_text(release, QStringLiteral("tag_name")));
    if (!newer(latest, current_version))
        return std::nullopt;
    return QVariantMap{
        {QStringLiteral("version"), latest},
        {QStringLiteral("release_notes"), release.value(QStringLiteral("body")).toString()},
        {QStringLiteral("published_at"), release.value(QStringLiteral("published_at")).toString()},
        {QStringLiteral("assets"), filter_assets(release.value(QStringLiteral("assets")).toList(), os_name)}};
}

// This offer carries no download entries, just the version and its notes; the default text stands
// in only when the release_notes key is absent.
std::optional<QVariantMap> VersionChecker::_check_website() {
    const QVariantMap answer = _get_json(website_api);
    const QString latest = required_text(answer, QStringLiteral("latest_version"));
    if (!newer(latest, current_version))
        return std::nullopt;
    return QVariantMap{
        {QStringLiteral("version"), latest},
        {QStringLiteral("release_notes"),
         answer.value(QStringLiteral("release_notes"), QStringLiteral("Neue Version verfügbar")).toString()}};
}

// Names are lowercased for the comparison only; the entries returned are the originals. With
// "linux", "Quorvia-Linux.tar.gz" fits and "quorvia-windows.zip" does not. An entry without a name
// fits nothing, and an os_name other than the three handled here gives an empty list.
QVariantList VersionChecker::filter_assets(const QVariantList& assets, const QString& os_name) {
    QVariantList result;
    for (const QVariant& asset : assets) {
        const QString name = asset.toMap().value(QStringLiteral("name")).toString().toLower();
        bool fits = false;
        // A Debian package is for Linux by its kind; its usual name (quorvia_1.3.0_amd64.deb)
        // does not say "linux".
        if (os_name == QStringLiteral("linux"))
            fits = name.endsWith(QStringLiteral(".deb")) ||
                   (name.contains(QStringLiteral("linux")) &&
                    (name.contains(QStringLiteral(".deb")) || name.contains(QStringLiteral(".tar.gz"))));
        else if (os_name == QStringLiteral("windows"))
            fits = name.contains(QStringLiteral("windows")) && name.contains(QStringLiteral(".zip"));
        else if (os_name == QStringLiteral("macos"))
            fits = name.contains(QStringLiteral("macos")) && name.contains(QStringLiteral(".dmg"));
        if (fits)
            result.append(asset);
    }
    return result;
}
