/*
 * Shows the details of one transfer in a modal dialog of cards, and lets the user download its
 * files, save an image or copy text from it. TransactionDetailsDialogState holds the transfer view
 * and three values loaded in the background: the stored record, the sender's origin and the
 * history retention in days. Each finished load emits changed, which the dialog connects to
 * rebuild, so the cards redraw as data arrives in any order. The state also works out the from and
 * to ends, the expiry and the item lists, and reports downloads through snack bars on its host.
 * The dialog watches the host window's resizes to switch between the narrow and the wide form, and
 * the cards widget's layout requests to refit its height. Static setters swap in the clock, the
 * origin lookup and the record lookup for every state object at once.
 */
#include "app/ui/screens/history/transaction_details_dialog.h"

#include "app/ui/screens/history/transaction_details_parts.h"

#include "app/services/file_service.h"
#include "app/ui/widgets/material_icon.h"
#include "app/services/upload_service.h"
#include "platform/core/bidi_text.h"
#include "platform/core/error.h"
#include "platform/dialogs/dialog_frame.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>
#include <memory>
#include <utility>

namespace velmora::app {

using l10n::t;
using l10n::tn;
using namespace details;

namespace {

// Background colours of the saved, failed and partly saved result bars.
const QColor kSaved(0xFF166534);
const QColor kFailed(0xFF991B1B);
const QColor kPartly(0xFF92400E);
// A saved file's bar, with its action to show the file in its folder.
constexpr int kSavedBarMs = 10000;

// A function-local static, built on first use, so one injected clock serves every state object;
// while it is empty, now() falls back to the real clock.
TransactionDetailsDialogState::Now &nowSource()
{
    static TransactionDetailsDialogState::Now now;
    return now;
}

// Shared like the clock; while it is empty, loadOrigin asks TransferService::originOf.
TransactionDetailsDialogState::OriginLookup &originLookup()
{
    static TransactionDetailsDialogState::OriginLookup lookup;
    return lookup;
}

// A history row (not the entry of a clicked notification, which names its
// sender): its from end is the transfer's origin.
bool namesItsTargets(const QString &displayInfo)
{
    // Case-insensitive: "FROM: Phone" gives false, while "To: Tablet" and "Unknown" give true.
    return !displayInfo.toLower().startsWith(QLatin1String("from:"));
}

QString withoutExceptionPrefix(QString text)
{
    // Removes every occurrence, not only a leading one: "Exception: Exception: timeout" becomes
    // "timeout".
    return text.remove(QStringLiteral("Exception: "));
}

} // namespace

// ---------------------------------------------------------------- state

TransactionDetailsDialogState::TransactionDetailsDialogState(TransactionView transaction, QWidget *host)
    : QObject(host), m_transaction(std::move(transaction)), m_host(host)
{
    // The size is read only for a file transfer that has an id and no size of its own; while this
    // flag is set, totalSize shows an ellipsis, and loadStoredFiles clears it.
    m_readingSize = !m_transaction.size && !m_transaction.is_text && !m_transaction.id.isEmpty();
}

// Preference order: the view's own size text, then the stored record's byte count, then an
// ellipsis while the read runs, else "0 B".
QString TransactionDetailsDialogState::totalSize() const
{
    if (m_transaction.size)
        return *m_transaction.size;
    if (m_stored && m_stored->file_size)
        return TransferService::formatBytes(*m_stored->file_size);
    return m_readingSize ? QStringLiteral("\u2026") : QStringLiteral("0 B");
}

// Changes the clock for every instance; passing an empty function restores the current time.
void TransactionDetailsDialogState::setNow(Now now)
{
    nowSource() = std::move(now);
}

QDateTime TransactionDetailsDialogState::now()
{
    // An empty std::function tests false, which selects the system clock.
    return nowSource() ? nowSource()() : QDateTime::currentDateTime();
}

void TransactionDetailsDialogState::setOriginLookup(OriginLookup lookup)
{
    originLookup() = std::move(lookup);
}

namespace {

// Shared by all state objects; while it is empty, loadStoredFiles reads through
// TransferService::getTransferById.
TransactionDetailsDialogState::RecordLookup &recordLookup()
{
    static TransactionDetailsDialogState::RecordLookup lookup;
    return lookup;
}

} // namespace

void TransactionDetailsDialogState::setRecordLookup(RecordLookup lookup)
{
    recordLookup() = std::move(lookup);
}

// A line that has a storage key in the stored record is a file even if it reads like text. Before
// the record arrives only the content test applies, so an item's kind can change after changed is
// emitted.
bool TransactionDetailsDialogState::isTextItem(const ContentItem &item) const
{
    if (m_stored && TransferService::storageKeyFor(*m_stored, item.text, item.position))
        return false;
    return isTextContent(item.text);
}

QCoro::Task<void> TransactionDetailsDialogState::loadStoredFiles()
{
    // A text transfer stores no file; an entry without an id has no row.
    if (m_transaction.is_text || m_transaction.id.isEmpty())
        co_return;
    // The state dies with the dialog; after any co_await this pointer must be checked before
    // touching members.
    QPointer<TransactionDetailsDialogState> self(this);
    std::optional<TransferRecord> record;
    try {
        const QString id = m_transaction.id;
        // An injected record lookup takes precedence over the service.
        auto reading = recordLookup() ? recordLookup()(id) : TransferService::instance().getTransferById(id);
        record = co_await reading;
    } catch (const std::exception &) {
        // A failed read is handled like a missing row.
        record.reset();   // the name rule stays
    }
    if (!self)
        co_return;
    // The reading flag is cleared on every path from here, so the ellipsis never stays. When there
    // is no record, changed fires only if the size line has to change from the ellipsis to "0 B".
    const bool wasReadingSize = std::exchange(m_readingSize, false);
    if (!record) {
        if (wasReadingSize)
            emit changed();   // the size is not known after all
        co_return;
    }
    m_stored = std::move(record);
    emit changed();
}

// One-way: nothing in this code sets the flag back.
void TransactionDetailsDialogState::setShowAllItems()
{
    m_showAllItems = true;
    emit changed();
}

void TransactionDetailsDialogState::setDownloadingAll(bool on)
{
    m_isDownloadingAll = on;
    emit changed();
}

TransactionDetailsDialogState::Kind TransactionDetailsDialogState::kind() const
{
    // Matching is case-insensitive over display_info, with "Unknown" as the fallback text.
    const QString d = textOr(m_transaction.display_info, QStringLiteral("Unknown")).toLower();
    // A "to:" anywhere wins: "To: Tablet" gives Device.
    if (d.contains(QLatin1String("to:")))
        return Kind::Device;
    // "From: Laptop" gives Device; a "from:" text that contains dorvik or quenna, and any text
    // without either prefix, including "Unknown", gives Friend.
    if (d.contains(QLatin1String("from:")) && !d.contains(QLatin1String("dorvik")) && !d.contains(QLatin1String("quenna")))
        return Kind::Device;
    return Kind::Friend;
}

TransactionDetailsDialogState::FromTo TransactionDetailsDialogState::fromTo() const
{
    const QString s = textOr(m_transaction.display_info, QStringLiteral("Unknown"));
    const QString target = m_transaction.target_device_name;
    const QString lower = s.toLower();
    // "From: Laptop" gives {Laptop, this device}; mid(5) skips the five characters of "from:", as
    // mid(3) below skips "to:".
    if (lower.startsWith(QLatin1String("from:")))
        return {bidi::isolated(s.mid(5).trimmed()), t("transaction_details.this_device")};
    // Until the origin is read the from end shows that it is on its way.
    const QString origin = !m_origin                     ? QStringLiteral("\u2026")
                           : m_origin->thisDevice          ? t("transaction_details.this_device")
                           : !m_origin->deviceName.isEmpty() ? bidi::isolated(m_origin->deviceName)
                                                           : t("transaction_details.unknown_source");
    // "To: Tablet" gives {origin, "Tablet"}, where the origin comes from loadOrigin.
    if (lower.startsWith(QLatin1String("to:")))
        return {origin, s.mid(3).trimmed()};
    // Without a prefix, the view's target device name stands as the to end.
    if (!target.isEmpty())
        return {origin, target};
    // No prefix and no target name: both ends are unknown, and the loaded origin is not used.
    return {t("transaction_details.unknown_source"), t("transaction_details.unknown_destination")};
}

// Tried in order: expires_at, then created_at plus the retention, then now plus the retention.
// Example: created at 10:00 with m_historyDays 7 expires 7 × 86400 s later, at 10:00 a week on.
QDateTime TransactionDetailsDialogState::expiry() const
{
    // Shown in local time, whatever the source.
    const QDateTime expires = QDateTime::fromString(m_transaction.expires_at.value_or(QString()), Qt::ISODateWithMs);
    if (expires.isValid())
        return expires.toLocalTime();
    const QDateTime created = QDateTime::fromString(m_transaction.created_at.value_or(QString()), Qt::ISODateWithMs);
    if (created.isValid())
        return created.addSecs(qint64(m_historyDays) * 86400).toLocalTime();
    return now().addSecs(qint64(m_historyDays) * 86400);
}

TransactionDetailsDialogState::ExpiryState TransactionDetailsDialogState::expiryState() const
{
    // Milliseconds to expiry; negative once it has passed.
    const qint64 left = now().msecsTo(expiry());
    // A status of "Expired" wins even when time is left.
    if (textOr(m_transaction.status, QStringLiteral("Unknown")) == QLatin1String("Expired") || left < 0)
        return {QStringLiteral("Expired"), ui::themeColor(ui::ColorRole::Error), QStringLiteral("access_time")};
    // Whole days, truncated: 36 h left shows 1 day, while 23 h 59 min falls through to 23 hours,
    // and 59 min left shows "Expiring soon".
    const qint64 days = left / 86400000;
    if (days >= 1)
        return {tn("transaction_details.days_left", days), kGreen, QStringLiteral("timer")};
    const qint64 hours = left / 3600000;
    if (hours >= 1)
        return {tn("transaction_details.hours_left", hours), kOrange, QStringLiteral("timer")};
    return {QStringLiteral("Expiring soon"), ui::themeColor(ui::ColorRole::Error), QStringLiteral("warning")};
}

// Items come from content_lines when there are any, else from file_name split on '|'. Positions
// count only non-empty items: lines "a", "", "b" give positions 0 and 1. Only content lines can
// set hasText; the file_name path never does.
QList<ContentItem> TransactionDetailsDialogState::items(bool *hasText) const
{
    QList<ContentItem> out;
    bool text = false;
    const QStringList &lines = m_transaction.content_lines;
    if (!lines.isEmpty()) {
        int position = 0;
        for (const QString &line : lines) {
            const QString item = line.trimmed();
            if (item.isEmpty())
                continue;
            const ContentItem entry{item, position++};
            text = text || isTextItem(entry);
            out.append(entry);
        }
    } else {
        const QString names = m_transaction.file_name.value_or(QString());
        int position = 0;
        for (const QString &part : names.split(QLatin1Char('|'))) {
            const QString item = part.trimmed();
            if (!item.isEmpty())
                out.append({item, position++});
        }
    }
    if (hasText)
        *hasText = text;
    return out;
}

// With no content lines every item counts as a file, without asking isTextItem.
QList<ContentItem> TransactionDetailsDialogState::fileItems() const
{
    QList<ContentItem> out;
    const QStringList &lines = m_transaction.content_lines;
    for (const ContentItem &item : items())
        if (lines.isEmpty() || !isTextItem(item))
            out.append(item);
    return out;
}

// Reads the retention from the shared usage data; when it holds no value, m_historyDays keeps its
// value and nothing is emitted. A change moves the expiry on the next rebuild.
QCoro::Task<void> TransactionDetailsDialogState::loadHistoryDays()
{
    QPointer<TransactionDetailsDialogState> self(this);
    try {
        auto reading = TransferService::getSharedTudUsageData();
        const std::optional<QJsonObject> usage = co_await reading;
        if (!self)
            co_return;
        const std::optional<int> days = TransferService::historyDaysOf(usage);
        if (!days)
            co_return;
        m_historyDays = *days;
        emit changed();
    } catch (const std::exception &) {
        // The retention stays as it was.
    }
}

// Only rows that name their targets need an origin; for a "from:" entry fromTo shows the sender it
// names and never reads m_origin.
QCoro::Task<void> TransactionDetailsDialogState::loadOrigin()
{
    const QString info = textOr(m_transaction.display_info, QStringLiteral("Unknown"));
    const QString id = m_transaction.id;
    if (!namesItsTargets(info))
        co_return;
    QPointer<TransactionDetailsDialogState> self(this);
    std::optional<TransferService::TransferOrigin> origin;
    try {
        // With an empty id the origin stays empty, so m_origin below gets no device name and the
        // from end reads "unknown source".
        if (!id.isEmpty()) {
            auto reading = originLookup() ? originLookup()(id) : TransferService::instance().originOf(id);
            origin = co_await reading;
        }
    } catch (const std::exception &) {
        origin.reset();
    }
    if (!self)
        co_return;
    // Set even after a failure, so the ellipsis in fromTo always gives way to a device name or
    // "unknown source".
    m_origin = Origin{origin && origin->thisDevice, origin ? origin->deviceName : QString()};
    emit changed();
}

namespace {

// Null once the state or the host is gone, so no result bar appears on a host that no longer
// exists.
ui::SnackBars *barsOf(const QPointer<TransactionDetailsDialogState> &self, const QPointer<QWidget> &host)
{
    return self && host ? ui::SnackBars::of(host) : nullptr;
}

// A bar of running work in the kit's plain colours: the inverse of the
// surface, so it stands apart from the dialog in both themes.
ui::SnackBar workBar(const QString &text, std::optional<double> progress = std::nullopt)
{
    // untilEnded keeps the bar up, with no timeout, until end() is called with its id.
    ui::SnackBar bar{text, ui::SnackKind::Plain, std::nullopt, 0, std::nullopt};
    bar.untilEnded = true;
    bar.progress = progress;
    return bar;
}

// The share received and the rate of a download since its first report.
struct ByteRate {
    // Started at the first line() call, so the rate counts from the first progress report, not
    // from the request.
    QElapsedTimer clock;

    std::optional<double> share(qint64 received, qint64 total) const
    {
        // No known total means no share, an open-ended bar. 3 of 4 bytes give 0.75; a received
        // count above the total clamps to 1.
        return total > 0 ? std::optional<double>(std::clamp(double(received) / double(total), 0.0, 1.0)) : std::nullopt;
    }
    QString line(qint64 received, qint64 total)
    {
        if (!clock.isValid())
            clock.start();
        // Known total: a whole percentage, e.g. 512 of 2048 gives "25%"; unknown total: the bytes
        // received, formatted. The rate follows with two decimals.
        const QString done = total > 0 ? QString::number(100.0 * double(received) / double(total), 'f', 0) + QLatin1Char('%')
                                       : UploadService::formatFileSize(received);
        return done + QStringLiteral(" \u00B7 ") + QString::number(UploadService::rateMiBps(received, clock.elapsed()), 'f', 2) + QLatin1Char(' ') +
               t("send.mb_s");
    }
};

// A failed download or save: a cross in a red circle, for 4 s.
ui::SnackBar failedBar(const QString &text)
{
    // Red cross sign, gone after 4000 ms.
    ui::SnackBar bar{text, ui::SnackKind::Failure, kFailed, 4000, std::nullopt};
    bar.sign = ui::SnackSign::Cross;
    return bar;
}

ui::SnackBar savedBar(const QString &text, const QString &path, const QPointer<QWidget> &host)
{
    // Stays for kSavedBarMs. The action copies path and host and starts a detached coroutine; if
    // revealing fails while the host lives, a six-second failure bar names the folder with its
    // control characters removed.
    ui::SnackBar bar{text, ui::SnackKind::Success, kSaved, kSavedBarMs, std::nullopt};
    bar.sign = ui::SnackSign::Check;
    bar.action = ui::SnackBarAction{QStringLiteral("Show in folder"), [path, host] {
                                        [](QString path, QPointer<QWidget> host) -> QCoro::Task<void> {
                                            auto revealing = FileService::instance().revealInFileManager(path);
                                            const bool shown = co_await revealing;
                                            // Nothing to report when revealing worked or the host
                                            // is gone.
                                            if (shown || !host)
                                                co_return;
                                            if (auto *bars = ui::SnackBars::of(host))
                                                bars->show(ui::SnackBar{QStringLiteral("The folder could not be opened: ")
                                                                            + bidi::withoutControls(QFileInfo(path).absolutePath()),
                                                                        ui::SnackKind::Failure, kFailed, 6000, std::nullopt});
                                        }(path, host);
                                    }};
    return bar;
}

} // namespace

// The texts that tell a file's download from an image's save.
struct TransactionDetailsDialogState::Road {
    // Progress heading, then the name shown under it, the name suggested for saving, two messages
    // handed to FileService with the address lookup and the download, the cancel and saved texts,
    // and the flag that picks the image's failure text.
    QString progress;
    QString shownName;
    QString saveName;
    QString missingKey;
    QString statusPrefix;
    QString cancelled;
    QString saved;
    bool image = false;
};

// Runs address lookup, placement, download, then the saved bar; returns the saved path, or nullopt
// when the user cancels or any step throws.
QCoro::Task<std::optional<QString>> TransactionDetailsDialogState::saveOne(Road road, QString name, int position)
{
    QPointer<TransactionDetailsDialogState> self(this);
    const QPointer<QWidget> host = m_host;
    const QString id = m_transaction.id;
    // The progress bar belongs to this download: it ends with it, also when
    // the dialog closed meanwhile.
    const QString heading = road.progress + QLatin1Char('\n') + road.shownName;
    const QPointer<ui::SnackBars> progressBars = barsOf(self, host);
    // Id 0 when there are no bars; endProgress then does nothing.
    const ui::SnackBarId progress = progressBars ? progressBars->show(workBar(heading)) : 0;
    // Captures by reference, which holds because it runs only inside this coroutine frame.
    const auto endProgress = [&] {
        if (progressBars)
            progressBars->end(progress);
    };
    try {
        auto addressing = FileService::instance().transferFileAddress(id, name, position, road.missingKey);
        const QString url = co_await addressing;
        auto placing = FileService::instance().placeReceivedFile(road.saveName);
        const FileService::Placement place = co_await placing;
        // The progress bar ends before the two-second cancel notice appears.
        if (place.cancelled) {
            endProgress();
            if (auto *bars = barsOf(self, host))
                bars->show(ui::SnackBar{road.cancelled, ui::SnackKind::Plain, std::nullopt, 2000, std::nullopt});
            co_return std::nullopt;
        }
        // [=] copies rate into the mutable lambda, so the copy's clock runs; this local is never
        // started.
        ByteRate rate;
        // The callback keeps the bars pointer, not the state, so progress still updates after the
        // dialog closes.
        auto downloading = FileService::instance().download(QUrl(url), *place.target, road.statusPrefix, [=](qint64 received, qint64 total) mutable {
            if (progressBars)
                progressBars->update(progress, heading + QLatin1Char('\n') + rate.line(received, total), rate.share(received, total));
        });
        const QString path = co_await downloading;
        endProgress();
        if (auto *bars = barsOf(self, host))
            bars->show(savedBar(road.saved + QLatin1Char('\n') + bidi::withoutControls(QFileInfo(path).fileName()), path, host));
        co_return path;
    } catch (const std::exception &e) {
        endProgress();
        if (auto *bars = barsOf(self, host)) {
            const QString reason = withoutExceptionPrefix(QString::fromUtf8(e.what()));
            bars->show(failedBar(road.image ? t("transaction_details.failed_save_image", {reason}) : t("transaction_details.download_failed", {reason})));
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> TransactionDetailsDialogState::downloadFile(QString name, int position)
{
    // A plain file is shown and saved under its own name.
    const Road road{t("transaction_details.downloading"), name, name, QStringLiteral("File not available for download (r2_key missing)"),
                    QStringLiteral("Failed to download file: HTTP "), t("transaction_details.download_cancelled"), t("transaction_details.file_saved"), false};
    auto saving = saveOne(road, name, position);
    co_return co_await saving;
}

QCoro::Task<void> TransactionDetailsDialogState::saveImage(QString name, int position)
{
    // A safe name with no dot becomes image_<milliseconds>.jpg for saving, while the progress bar
    // still shows the safe name.
    const QString base = FileService::safeFileName(name);
    const QString saveName = base.contains(QLatin1Char('.')) ? base : QStringLiteral("image_%1.jpg").arg(QDateTime::currentMSecsSinceEpoch());
    const Road road{t("transaction_details.saving_image"), base, saveName, QStringLiteral("Image not available for download (r2_key missing)"),
                    QStringLiteral("Failed to download image: HTTP "), t("transaction_details.save_cancelled"), t("transaction_details.image_saved"), true};
    auto saving = saveOne(road, name, position);
    co_await saving;
}

QCoro::Task<void> TransactionDetailsDialogState::downloadAllFiles(QList<ContentItem> files)
{
    // Refuses a second run while one is going; every exit that still has the state clears the flag
    // again.
    if (m_isDownloadingAll)
        co_return;
    setDownloadingAll(true);
    QPointer<TransactionDetailsDialogState> self(this);
    const QPointer<QWidget> host = m_host;
    const qsizetype n = files.size();
    QList<FileService::TransferFile> wanted;
    for (const ContentItem &item : files)
        wanted.append({item.text, item.position});

    // One bar for the run: it follows the bytes of all files; the share
    // counts the files done until every size is known.
    struct Bar {
        QPointer<ui::SnackBars> bars;
        ui::SnackBarId id = 0;
        ByteRate rate;
        QString heading;
        void end()
        {
            if (bars)
                bars->end(id);
        }
    };
    // Shared between this coroutine and the progress callback, so both use the same bar id and
    // rate clock.
    auto bar = std::make_shared<Bar>();
    bar->bars = barsOf(self, host);
    if (bar->bars)
        bar->id = bar->bars->show(workBar(tn("transaction_details.preparing_files", n)));
    // The files stream to disk as they arrive: receiving and saving are one
    // step, shown with the bytes received.
    const auto report = [bar, n](const FileService::DownloadAllProgress &p) {
        if (!bar->bars)
            return;
        bar->heading = tn("transaction_details.downloading_files", n);
        const QString count = QStringLiteral("%1 of %2 done").arg(p.done).arg(p.count);
        // With no byte total the share counts files: 2 of 5 done gives 0.4; max(1, …) avoids a
        // division by zero when count is 0.
        const std::optional<double> share =
            p.total > 0 ? bar->rate.share(p.received, p.total) : std::optional<double>(double(p.done) / double(std::max(1, p.count)));
        bar->bars->update(bar->id, bar->heading + QLatin1Char('\n') + count + QStringLiteral(" \u00B7 ") + bar->rate.line(p.received, p.total), share);
    };
    FileService::DownloadAllResult result;
    try {
        auto downloading = FileService::instance().downloadAll(m_transaction.id, wanted, report);
        result = co_await downloading;
    } catch (const std::exception &e) {
        // The bar ends even when the state is gone; the failure bar needs both the state and the
        // host.
        bar->end();
        if (self) {
            self->setDownloadingAll(false);
            if (auto *bars = barsOf(self, host))
                bars->show(failedBar(t("transaction_details.download_failed", {withoutExceptionPrefix(QString::fromUtf8(e.what()))})));
        }
        co_return;
    }

    bar->end();
    if (!self)
        co_return;
    self->setDownloadingAll(false);
    if (auto *bars = barsOf(self, host)) {
        // At least one file must be saved: 0 saved and 0 failed shows "0 saved, 0 failed" as a
        // notice.
        const bool allSaved = result.failed == 0 && result.saved > 0;
        QString text = allSaved ? tn("transaction_details.all_files_saved", result.saved) : QStringLiteral("%1 saved, %2 failed").arg(result.saved).arg(result.failed);
        ui::SnackBar done{text, allSaved ? ui::SnackKind::Success : ui::SnackKind::Notice, allSaved ? kSaved : kPartly, 4000, std::nullopt};
        done.sign = allSaved ? ui::SnackSign::Check : ui::SnackSign::Warning;
        // savedBar attaches the show-in-folder action for lastPath; kind, colour and sign are
        // copied back so a partial result keeps its notice look.
        if (result.saved > 0) {
            // Only a save folder is the Velmora folder.
            if (result.toSaveFolder)
                done.text += QStringLiteral("\nSaved to Velmora folder");
            ui::SnackBar withAction = savedBar(done.text, result.lastPath, host);
            withAction.kind = done.kind;
            withAction.background = done.background;
            withAction.sign = done.sign;
            done = withAction;
        }
        bars->show(done);
    }
}

// Has no co_await, so it finishes before the caller gets its task.
QCoro::Task<void> TransactionDetailsDialogState::copyText(QString text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Without a clipboard the failure bar uses the default duration.
    if (!clipboard) {
        if (auto *bars = m_host ? ui::SnackBars::of(m_host) : nullptr)
            bars->show(ui::SnackBar{t("transaction_details.copy_failed", {QStringLiteral("no clipboard")}), ui::SnackKind::Failure});
        co_return;
    }
    clipboard->setText(text);
    if (auto *bars = m_host ? ui::SnackBars::of(m_host) : nullptr)
        bars->show(ui::SnackBar{t("transaction_details.text_copied"), ui::SnackKind::Plain, std::nullopt, 2000, std::nullopt});
}

// ---------------------------------------------------------------- dialog

TransactionDetailsDialog::TransactionDetailsDialog(TransactionView transaction, QWidget *host) : dialogs::DialogFrame(nullptr)
{
    setObjectName(QStringLiteral("transactionDetailsDialog"));
    // The constructor gives the host as parent; reparenting to the dialog makes the state die with
    // it, while m_host keeps the host for snack bars.
    m_state = new TransactionDetailsDialogState(std::move(transaction), host);
    m_state->setParent(this);
    m_host = host;
    // The dialog is as high as its cards, up to what the window offers, and
    // takes the form of the window's width: it follows the window.
    if (host && host->window()) {
        // The filter sends the window's resizes to followWindow through eventFilter.
        m_window = host->window();
        m_window->installEventFilter(this);
    }

    // The title bar: the frame's header on a light tint of the primary colour.
    QToolButton *close = closeButton(t("client_custom.history.close"));
    close->setObjectName(QStringLiteral("detailsClose"));
    header()->setObjectName(QStringLiteral("detailsTitleBar"));
    header()->setAttribute(Qt::WA_StyledBackground);
    header()->layout()->setContentsMargins(12, 8, 8, 8);
    body()->setContentsMargins(0, dialogs::kBlockSpacing, 0, 0);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);   // the cards follow the dialog's width
    // The cards stand on the dialog's own surface, not on a panel of their
    // own.
    auto *cards = new QWidget;
    cards->setObjectName(QStringLiteral("detailsBody"));
    m_body = cards;
    m_cards = new QVBoxLayout(cards);
    m_cards->setContentsMargins(0, 0, 0, 0);
    // Needs m_cards to exist, since it sets their spacing; the layout is still empty here, so no
    // rebuild happens.
    followWindow();
    scroll->setWidget(cards);
    body()->addWidget(scroll, 1);
    // The scroll area keeps its widget's size changes to itself: cards built
    // again while the dialog is shown (what arrives later) come up through
    // this filter, so the dialog takes their height.
    cards->installEventFilter(this);

    // Every change of state rebuilds every card.
    connect(m_state, &TransactionDetailsDialogState::changed, this, &TransactionDetailsDialog::rebuild);
    // Built and switched alike: the title bar's and the body's colours and
    // texts, then the cards drawn from the dialog's state.
    ui::followLook(this, [this, close, scroll] {
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        setHeader(materialIcon(QStringLiteral("receipt"), primary), t("transaction_details.title"));
        close->setToolTip(t("client_custom.history.close"));
        header()->setStyleSheet(QStringLiteral("#detailsTitleBar { background: %1; border-radius: 12px; }").arg(css(tint(primary, 0.08))));
        scroll->setStyleSheet(QStringLiteral("QScrollArea, #detailsBody { background: %1; }").arg(css(ui::Style::instance().theme().dialog.background)));
        rebuild();
    });
    // The three loads start at once without being awaited; each guards itself with a QPointer, and
    // they may finish in any order, each emitting changed.
    auto loading = m_state->loadHistoryDays();
    Q_UNUSED(loading);
    auto naming = m_state->loadOrigin();
    Q_UNUSED(naming);
    auto reading = m_state->loadStoredFiles();
    Q_UNUSED(reading);
}

void TransactionDetailsDialog::followWindow()
{
    // The window's own width decides the form (a breakpoint scope may learn
    // of the resize after this dialog does).
    const bool narrow = m_window ? ui::Breakpoints::nameFor(m_window->width()) == QLatin1String("MOBILE") : m_host && ui::BreakpointScope::isNarrow(m_host);
    const bool changed = narrow != m_narrow;
    m_narrow = narrow;
    // Narrow: at least 300 wide with no maximum; wide: between 560 and 600.
    setMaximumWidth(m_narrow ? QWIDGETSIZE_MAX : 600);
    setMinimumWidth(m_narrow ? 300 : 560);
    m_cards->setSpacing(m_narrow ? 8 : 16);
    setMaximumHeight(heightOffered());
    // Rebuilds only on a change of form and once cards exist, so the first call from the
    // constructor skips it.
    if (changed && m_cards->count() > 0)
        rebuild();   // the cards' labels take the form's widths
    updateGeometry();
}

int TransactionDetailsDialog::heightOffered() const
{
    // Examples: wide with room 900 gives 700, room 350 gives 400; narrow with room 800 gives 800,
    // room 250 gives 300.
    const int lowest = m_narrow ? 300 : 400;
    const int highest = m_narrow ? 600 : 700;
    if (!m_window || m_window->height() <= 0)
        return highest;
    // In the mobile form the dialog may take the whole height the window
    // offers: a tall narrow window shows every card instead of cutting the
    // last one at 600.
    const int room = dialogs::ModalDialog::contentRoom(m_window).height();
    // The lower bound wins even when the room is smaller than it.
    return std::clamp(room, lowest, m_narrow ? std::max(highest, room) : highest);
}

QSize TransactionDetailsDialog::sizeHint() const
{
    QSize hint = DialogFrame::sizeHint();
    if (m_body) {
        // The cards' whole height, not the scroll area's small default.
        const int natural = header()->sizeHint().height() + body()->contentsMargins().top() + m_body->sizeHint().height();
        // Two pixels are added to the natural height, then it is capped by heightOffered.
        hint.setHeight(std::min(natural + 2, heightOffered()));
    }
    // As wide as the form allows: 600 at most, the window's width less the
    // margins in the mobile form.
    hint.setWidth(m_narrow && m_window ? std::max(300, dialogs::ModalDialog::contentRoom(m_window).width()) : 600);
    return hint;
}

bool TransactionDetailsDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Resize)
        followWindow();
    if (watched == m_body && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    // Events pass on unchanged; the filter only reacts to them.
    return QWidget::eventFilter(watched, event);
}

// ModalDialog::open shows the content anchored to the given widget; the dialog is returned so the
// caller can reach it.
TransactionDetailsDialog *TransactionDetailsDialog::open(QWidget *anchor, const TransactionView &transaction)
{
    auto *content = new TransactionDetailsDialog(transaction, anchor);
    dialogs::ModalDialog::open(anchor, content);
    return content;
}

// Looks only at the first 100 rows from offset 0; if the id is not among them, the dialog opens on
// a view holding only the id, and its loads still run for that id.
QCoro::Task<TransactionDetailsDialog *> TransactionDetailsDialog::openById(QWidget *anchor, QString transferId)
{
    QPointer<QWidget> guard(anchor);
    auto fetching = TransferService::fetchTransactionsWithUsage(100, 0);
    const HistoryPage page = co_await fetching;
    // The anchor was destroyed while the page loaded, so nothing is opened and the result is null.
    if (!guard)
        co_return nullptr;
    TransactionView entry;
    entry.id = transferId;
    for (const TransactionView &row : page.transactions)
        if (row.id == transferId) {
            entry = row;
            break;
        }
    co_return open(guard, entry);
}

} // namespace velmora::app
