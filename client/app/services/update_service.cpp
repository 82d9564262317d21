/*
 * Runs the self-update from the manifest check to starting the new program. checkForUpdates first
 * reports how an earlier installation ended, then fetches the manifest at most once per
 * kCheckIntervalMs, sending back the last ETag, and parses it with parseManifest. It compares
 * versions with isNewer and asks the shell for a dialog. The dialog leads to downloadAndInstall,
 * which downloads into a per-attempt temporary folder, checks the size and signature, then stages,
 * swaps and launches through UpdateInstaller. Two preference records tie runs together, the
 * remembered installed version and the pending install, and both must be written before the swap
 * so that the next start can judge the outcome.
 */
#include "app/services/update_service.h"

#include "app/build_settings.h"
#include "app/services/update_installer.h"
#include "app/shell/app_shell.h"
#include "platform/http/http_client.h"
#include "platform/prefs/preferences.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTime>

namespace velmora::app {

// Used for the debug line of a failed check and the info line reporting a previous installation.
Q_LOGGING_CATEGORY(lcUpdate, "velmora.update")

namespace {

// 1 January 2000, 00:00 local time: long enough ago that the first check runs.
qint64 initialLastCheck()
{
    // Built in local time; any current clock value minus this exceeds kCheckIntervalMs, so the
    // first spacing test in checkForUpdates passes.
    return QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
}

// A version as compared: its numbers, padded to four, and whether a
// pre-release suffix ("-beta") follows them. Build metadata ("+5") is read
// and left out of the comparison.
struct VersionNumbers {
    // After versionParts returns, this holds at least four numbers; isNewer compares only the
    // first four, so a fifth part never decides.
    QList<qint64> parts;
    // Set only by a '-' suffix; a '+' suffix leaves it false, so "1.3.0+5" counts as a release.
    bool preRelease = false;
};

// The numbers of a version, or none when the text before its suffix is not
// dot-separated decimal numbers or a suffix is empty.
std::optional<VersionNumbers> versionParts(const QString &version)
{
    const QString text = version.trimmed();
    qsizetype end = 0;
    // Stops at the first '-' or '+'; for "1.3.0-beta+5" end is 5 and the suffix starts with '-',
    // so preRelease is true.
    while (end < text.size() && text.at(end) != QLatin1Char('-') && text.at(end) != QLatin1Char('+'))
        ++end;
    VersionNumbers v;
    if (end < text.size()) {
        // A separator that is the last character, as in "1.3-", is an empty suffix and refuses the
        // whole version.
        if (end + 1 == text.size())
            return std::nullopt;
        v.preRelease = text.at(end) == QLatin1Char('-');
    }
    for (const QString &part : text.left(end).split(QLatin1Char('.'))) {
        bool ok = false;
        // A part too large for qint64 sets ok to false and refuses the version; an empty part, as
        // in "2..0" or an empty text, fails the isEmpty test.
        const qint64 n = part.toLongLong(&ok, 10);
        // toLongLong takes signs and spaces; a version part is digits only.
        if (!ok || part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) { return c.isDigit() && c.unicode() < 0x80; }))
            return std::nullopt;
        v.parts << n;
    }
    while (v.parts.size() < 4)
        v.parts << 0;
    return v;
}

QString withoutTrailingSlash(QString url)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

// Shared by all attempts through the static getter and setter; it is read when each download
// request is built, so a change applies to the next download.
int g_inactivityTimeoutMs = 30000;

// The status an answer stands for: the storage API sends most failures as
// 400 with the real status as a string in the body ("statusCode": "404").
int answerStatus(const http::Response &response)
{
    // Only a 400 is looked into. {"statusCode":"404"} gives 404, while {"statusCode":404} stays
    // 400 because a JSON number does not convert to a string. Non-JSON or out-of-range values also
    // keep 400.
    if (response.status == 400) {
        const auto doc = QJsonDocument::fromJson(response.body);
        bool ok = false;
        const int inner = doc.object().value(QStringLiteral("statusCode")).toString().toInt(&ok);
        if (ok && inner >= 100 && inner <= 599)
            return inner;
    }
    return response.status;
}

} // namespace

UpdateService &UpdateService::instance()
{
    // Created on first call and never deleted; the constructor and destructor are private, so this
    // is the only instance.
    static UpdateService *service = new UpdateService;
    return *service;
}

UpdateService::UpdateService() : m_lastCheckEpochMs(initialLastCheck()) {}

UpdateService::~UpdateService() = default;

int UpdateService::downloadInactivityTimeoutMs() { return g_inactivityTimeoutMs; }
void UpdateService::setDownloadInactivityTimeoutMs(int ms) { g_inactivityTimeoutMs = ms; }

// Leaves m_clock, m_backendUrl, m_dialog, m_downloadDir and m_packagePath as they are.
void UpdateService::reset()
{
    m_lastEtag.reset();
    m_lastCheckEpochMs = initialLastCheck();
    m_lastInstalledVersion.reset();
    m_prefsLoaded = false;
    m_outcomeReported = false;
}

QString UpdateService::manifestPath()
{
    return QStringLiteral("/storage/v1/object/public/%1/latest.json").arg(QLatin1String(kBucket));
}

QString UpdateService::defaultPackagePath()
{
    return QStringLiteral("/storage/v1/object/public/%1/Velmora.tar").arg(QLatin1String(kBucket));
}

QString UpdateService::backendUrl() const
{
    // A test override comes first, then the build setting; trailing slashes are cut so the leading
    // '/' of manifestPath joins cleanly.
    return withoutTrailingSlash(m_backendUrl ? *m_backendUrl : BuildSettings::backendUrl());
}

QString UpdateService::localVersion()
{
    const QString version = QCoreApplication::applicationVersion().trimmed();
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
}

bool UpdateService::isNewer(const QString &remote, const QString &local)
{
    // Checked before parsing. With a blank local, any non-blank remote counts as newer, even one
    // whose numbers do not read.
    if (local.trimmed().isEmpty())
        return !remote.trimmed().isEmpty();
    const auto r = versionParts(remote);
    const auto l = versionParts(local);
    // A version whose numbers do not read is never offered: offering it
    // would repeat for ever, since no installed version can ever equal it.
    if (!r || !l)
        return false;
    // "1.3.0-beta" against "1.2.9": [1,3,0,0] against [1,2,9,0]. Index 1 differs and 3 > 2, so the
    // result is true before the suffix is looked at.
    for (int i = 0; i < 4; ++i) {
        if (r->parts.at(i) != l->parts.at(i))
            return r->parts.at(i) > l->parts.at(i);
    }
    // The same numbers: only the release is newer than its pre-release.
    return l->preRelease && !r->preRelease;
}

std::optional<UpdateManifest> UpdateService::parseManifest(const QByteArray &body, const QString &backendUrl)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    // A parse error, or a top level that is an array or a scalar, ends the check.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    // A key that is present must hold a string; anything else ends the check.
    std::optional<QString> texts[7];
    // Indices follow this order: 0 to 2 are the version keys by precedence, 3 and 4 are addresses,
    // 5 is the changelog and 6 is the signature. Keys not listed here are ignored.
    static const char *const kTextKeys[] = {"version_4part", "version", "latest", "package_url", "dmg_url", "changelog", "signature"};
    for (int i = 0; i < 7; ++i) {
        const QString key = QLatin1String(kTextKeys[i]);
        if (!o.contains(key))
            continue;
        if (!o.value(key).isString())
            return std::nullopt;
        texts[i] = o.value(key).toString();
    }
    UpdateManifest m;
    // version_4part wins over version, which wins over latest; without any of them there is no
    // manifest.
    if (texts[0])
        m.version = *texts[0];
    else if (texts[1])
        m.version = *texts[1];
    else if (texts[2])
        m.version = *texts[2];
    else
        return std::nullopt;
    const QString base = withoutTrailingSlash(backendUrl);
    // package_url comes before dmg_url. A named address is taken as it is; only the fallback is
    // built from backendUrl.
    const QString address = texts[3] ? *texts[3] : texts[4] ? *texts[4] : base + defaultPackagePath();
    m.packageUrl = QUrl(address);
    // A text QUrl cannot parse ends the check here rather than failing later at download time.
    if (!m.packageUrl.isValid())
        return std::nullopt;
    m.changelog = texts[5];
    if (texts[6]) {
        // Any character outside base64 aborts decoding and ends the check. A manifest without a
        // signature leaves m.signature empty, and it is passed to verifyPackage like that.
        const auto decoded = QByteArray::fromBase64Encoding(texts[6]->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        m.signature = *decoded;
    }
    if (o.contains(QStringLiteral("size"))) {
        const QJsonValue size = o.value(QStringLiteral("size"));
        const double n = size.toDouble(-1);
        // The size must be a JSON number that is non-negative and whole. 1048576 passes; 12.5
        // fails because qint64(12.5) is 12; "1024" fails isDouble.
        if (!size.isDouble() || n < 0 || n != double(qint64(n)))
            return std::nullopt;
        m.size = qint64(n);
    }
    return m;
}

// Cached after the first success. An exception from the preferences leaves the flag false, so the
// next call tries again. A stored empty string means no marker.
bool UpdateService::ensurePrefsLoaded()
{
    if (m_prefsLoaded)
        return true;
    try {
        auto &prefs = Preferences::instance();
        const QString stored = prefs.updateServiceLastInstalledVersion();
        m_lastInstalledVersion = stored.isEmpty() ? std::nullopt : std::optional<QString>(stored);
        m_prefsLoaded = true;
    } catch (...) {
        m_prefsLoaded = false;
    }
    return m_prefsLoaded;
}

void UpdateService::clearInstalledVersionMarker()
{
    // Decides by the in-memory value alone, so callers load the preferences first; otherwise a
    // stored marker would survive.
    if (!m_lastInstalledVersion)
        return;
    m_lastInstalledVersion.reset();
    Preferences::instance().remove(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion));
}

void UpdateService::persistLastInstalledVersion(const QString &version)
{
    m_lastInstalledVersion = version;
    Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServiceLastInstalledVersion), version);
}

void UpdateService::recordPendingInstall(const QString &version)
{
    Preferences::instance().setValue(QLatin1String(Preferences::kUpdateServicePendingVersion), version);
}

void UpdateService::clearPendingInstall()
{
    Preferences::instance().remove(QLatin1String(Preferences::kUpdateServicePendingVersion));
}

std::optional<UpdateService::InstallOutcome> UpdateService::takeInstallOutcome()
{
    auto &prefs = Preferences::instance();
    const QString pending = prefs.getString(QLatin1String(Preferences::kUpdateServicePendingVersion)).trimmed();
    if (pending.isEmpty())
        return std::nullopt;
    // Removed before judging, so the record is reported at most once even if a later step throws.
    clearPendingInstall();
    const QString running = localVersion();
    InstallOutcome outcome;
    outcome.version = pending;
    // Success means neither version is newer and the pending one reads. Pending "1.4.0" with
    // running "1.4" pads to equal and succeeds; running "1.3.2" fails; pending "v2" fails on
    // versionParts.
    outcome.succeeded = !isNewer(pending, running) && !isNewer(running, pending) && versionParts(pending).has_value();
    if (outcome.succeeded) {
        outcome.text = QStringLiteral("Velmora was updated to v%1").arg(pending);
    } else {
        outcome.text = QStringLiteral("The update to Velmora v%1 did not complete. Velmora v%2 was kept").arg(pending, running);
        // Offer the update again.
        ensurePrefsLoaded();
        // Clearing the marker lets checkForUpdates offer the same version again.
        clearInstalledVersionMarker();
    }
    return outcome;
}

void UpdateService::reportInstallOutcome(QObject *context)
{
    // The flag is set before the record is read, so a throw from the preferences still means a
    // single attempt per run.
    if (m_outcomeReported)
        return;
    m_outcomeReported = true;
    std::optional<InstallOutcome> outcome;
    try {
        outcome = takeInstallOutcome();
    } catch (...) {
        return;
    }
    if (!outcome)
        return;
    qCInfo(lcUpdate) << "previous installation:" << outcome->text;
    // The snackbar needs a living view; the signal is emitted either way.
    if (context)
        AppShell::showSnackBar(context, ShellSnackBar{outcome->text, outcome->succeeded ? ShellSnackKind::Success : ShellSnackKind::Failure, 8000});
    emit installOutcomeReported(outcome->succeeded, outcome->text);
}

void UpdateService::showUpdateDialog(QObject *context, const UpdateManifest &manifest)
{
    // At most one dialog at a time. m_dialog is a QPointer, so once the shell's dialog object is
    // destroyed a later check may open another.
    if (m_dialog)
        return;
    m_dialog = AppShell::showUpdateDialog(context, manifest);
}

QCoro::Task<void> UpdateService::checkForUpdates(QObject *view)
{
    // The view may go while the manifest is fetched.
    const QPointer<QObject> context(view);
    // Runs before the spacing test, so the report is not held back by a throttled check.
    reportInstallOutcome(context);
    ensurePrefsLoaded();
    const qint64 now = clock().epochMs();
    // With the last check at t, a call at t+300000 ms returns here and one at t+600000 goes on.
    // The time is stored before the request, so a failed request also waits the full interval.
    if (now - m_lastCheckEpochMs < kCheckIntervalMs)
        co_return;
    m_lastCheckEpochMs = now;

    http::Request request;
    request.url = QUrl(backendUrl() + manifestPath());
    // A 304 answer to this conditional request emits manifestUnchanged and nothing more.
    if (m_lastEtag)
        request.headers.append({QByteArrayLiteral("If-None-Match"), *m_lastEtag});
    request.totalTimeoutMs = kManifestTimeoutMs;
    request.connectTimeoutMs = kManifestTimeoutMs;
    request.inactivityTimeoutMs = kManifestTimeoutMs;
    http::Response response;
    try {
        response = co_await http::HttpClient::instance().send(request);
    } catch (const std::exception &e) {
        qCDebug(lcUpdate) << "update check failed:" << e.what();
        co_return;
    }
    if (response.status == 304) {
        emit manifestUnchanged();
        co_return;
    }
    if (response.status != 200)
        co_return;
    const QByteArray etag = response.header(QByteArrayLiteral("etag"));
    // An answer without an ETag drops the old tag, so the next request is unconditional.
    m_lastEtag = etag.isEmpty() ? std::nullopt : std::optional<QByteArray>(etag);

    const auto manifest = parseManifest(response.body, backendUrl());
    if (!manifest)
        co_return;
    emit manifestFetched(manifest->version);
    if (isNewer(manifest->version, localVersion())) {
        // A version this program already installed once is not offered again while the marker
        // stands.
        if (m_lastInstalledVersion && *m_lastInstalledVersion == manifest->version)
            co_return;
        // A view that is gone or not shown drops the manifest; the next check after the interval
        // tries again.
        if (context && AppShell::isShown(context))
            showUpdateDialog(context, *manifest);
    } else {
        // The remote is not newer, for example the installed version is running, so the marker is
        // no longer needed.
        clearInstalledVersionMarker();
    }
}

QCoro::Task<void> UpdateService::downloadAndInstall(UpdateManifest manifest, InstallProgress progress, QObject *view)
{
    const QPointer<QObject> context(view);
    // Every exception from the worker passes through here. Only the not-installed branch turns
    // auto-removal off, so only that folder survives a failure.
    try {
        co_await downloadVerifyInstall(std::move(manifest), std::move(progress), context);
    } catch (...) {
        // A failed attempt leaves no download behind, unless the user was
        // told where to find it.
        if (m_downloadDir && m_downloadDir->autoRemove())
            m_downloadDir.reset();
        throw;
    }
}

QCoro::Task<void> UpdateService::downloadVerifyInstall(UpdateManifest manifest, InstallProgress progress, QPointer<QObject> context)
{
    // A private folder (mode 0700) of its own for each attempt; it goes with
    // the attempt unless it holds a package the user is told about.
    m_downloadDir = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("velmora-update-XXXXXX")));
    if (!m_downloadDir->isValid())
        throw UpdateError(QStringLiteral("Cannot create a temporary folder: ") + m_downloadDir->errorString());
    const QString path = m_downloadDir->filePath(QLatin1String(kPackageFileName));
    m_packagePath = path;

    http::Request request;
    request.url = manifest.packageUrl;
    request.responseFile = path;
    request.inactivityTimeoutMs = g_inactivityTimeoutMs;
    request.context = context;
    // Copies the callback and the QPointer into the lambda. Nothing is reported when the total is
    // unknown (0 or less) or the view is gone; 5 MB of 20 MB reports 0.25.
    request.onDownloadProgress = [context, downloaded = progress.downloaded](qint64 received, qint64 total) {
        if (total > 0 && context && downloaded)
            downloaded(double(received) / double(total));
    };
    http::Response response;
    try {
        response = co_await http::HttpClient::instance().send(request);
    } catch (const http::HttpError &e) {
        // Reported in seconds: the default of 30000 ms reads "30 s".
        if (e.kind() == http::HttpError::Kind::Timeout)
            throw UpdateError(QStringLiteral("Download failed: no data arrived for %1 s").arg(g_inactivityTimeoutMs / 1000.0));
        throw UpdateError(QStringLiteral("Download failed: ") + e.message());
    }
    // Returns without an exception, so the folder and the file stay until the next attempt
    // replaces m_downloadDir.
    if (!context)
        co_return;
    if (response.status != 200)
        throw UpdateError(QStringLiteral("Download failed: ") + QString::number(answerStatus(response)));

    const QFileInfo file(path);
    if (!file.exists())
        throw UpdateError(QStringLiteral("Downloaded file does not exist: ") + path);
    if (file.size() == 0)
        throw UpdateError(QStringLiteral("Downloaded file is empty"));
    // Checked only when the manifest gives a size.
    if (manifest.size && file.size() != *manifest.size) {
        QFile::remove(path);
        throw UpdateError(QStringLiteral("Downloaded file has %1 bytes, the update has %2; the download was deleted")
                              .arg(file.size())
                              .arg(*manifest.size));
    }
    try {
        // Any failure removes the file, so a package that did not verify does not stay on disk.
        co_await UpdateInstaller::verifyPackage(path, manifest.signature);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    if (!context)
        co_return;

    if (progress.applying)
        progress.applying();

    // Without an installed tree the folder is kept and the error names the package path, also held
    // in m_packagePath.
    const auto prefix = UpdateInstaller::installedPrefix();
    if (!prefix) {
        // Nothing to replace: keep the verified package where the user can
        // find it.
        m_downloadDir->setAutoRemove(false);
        throw UpdateError(QStringLiteral("Velmora is not installed (it runs from %1), so it cannot replace itself. "
                                         "The verified update package is at %2")
                              .arg(QDir::toNativeSeparators(QCoreApplication::applicationDirPath()), QDir::toNativeSeparators(path)));
    }
    // stage cleans up after its own failures; here the staged tree is dropped only when the view
    // has gone.
    const QString staged = co_await UpdateInstaller::stage(path, *prefix);
    if (!context) {
        QDir(staged).removeRecursively();
        co_return;
    }
    ensurePrefsLoaded();
    // Both records go to disk before anything is replaced: the new program
    // must find them, and a run that ends half-way reports the failure.
    persistLastInstalledVersion(manifest.version);
    // Read by takeInstallOutcome on the next start. Both failure paths below clear this record and
    // the marker, so no stale outcome is reported and the version is offered again.
    recordPendingInstall(manifest.version);
    try {
        UpdateInstaller::swapInto(staged, *prefix);
    } catch (...) {
        QDir(staged).removeRecursively();
        clearPendingInstall();
        clearInstalledVersionMarker();
        throw;
    }
    if (!UpdateInstaller::launch(*prefix)) {
        // Picks the message; both records are cleared whatever rollBack answers.
        const bool restored = UpdateInstaller::rollBack(*prefix);
        clearPendingInstall();
        clearInstalledVersionMarker();
        throw UpdateError(restored ? QStringLiteral("The updated program could not be started; the installed program was kept")
                                   : QStringLiteral("The updated program could not be started, and the previous one could not be put back "
                                                    "from %1.previous")
                                         .arg(*prefix));
    }
    // The download folder is deleted before the application is asked to end.
    m_downloadDir.reset();
    UpdateInstaller::quitApplication();
}

} // namespace velmora::app
