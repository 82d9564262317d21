#include "app/ui/screens/history/transaction_details_dialog.h"

#include "app/services/file_service.h"
#include "app/ui/widgets/material_icon.h"
#include "app/services/upload_service.h"
#include "platform/core/error.h"
#include "platform/core/json_read.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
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
#include <deque>
#include <vector>
#include <memory>

namespace velmora::app {

using l10n::t;
using l10n::tn;

namespace {

const QColor kBlue(0xFF2196F3);
const QColor kGreen(0xFF4CAF50);
const QColor kOrange(0xFFFF9800);
const QColor kRed(0xFFF44336);
const QColor kSlate(0xFF1E293B);
const QColor kSaved(0xFF166534);
const QColor kFailed(0xFF991B1B);
const QColor kPartly(0xFF92400E);
// A saved file's bar, with its action to show the file in its folder.
constexpr int kSavedBarMs = 10000;

TransactionDetailsDialogState::Now &nowSource()
{
    static TransactionDetailsDialogState::Now now;
    return now;
}

TransactionDetailsDialogState::OriginLookup &originLookup()
{
    static TransactionDetailsDialogState::OriginLookup lookup;
    return lookup;
}

// A history row (not the entry of a clicked notification, which names its
// sender): its from end is the transfer's origin.
bool namesItsTargets(const QString &displayInfo)
{
    return !displayInfo.toLower().startsWith(QLatin1String("from:"));
}

QString textOr(const TransactionView &row, const char *key, const QString &fallback)
{
    const QVariant v = row.value(QString::fromLatin1(key));
    return v.isValid() && !v.isNull() ? v.toString() : fallback;
}

QString withoutExceptionPrefix(QString text)
{
    return text.remove(QStringLiteral("Exception: "));
}

QString css(const QColor &c)
{
    return ui::Style::cssColor(c);
}

QColor tint(QColor c, qreal alpha)
{
    c.setAlphaF(alpha);
    return c;
}

} // namespace

// ---------------------------------------------------------------- state

TransactionDetailsDialogState::TransactionDetailsDialogState(TransactionView transaction, QWidget *host)
    : QObject(host), m_transaction(std::move(transaction)), m_host(host)
{
}

void TransactionDetailsDialogState::setNow(Now now)
{
    nowSource() = std::move(now);
}

QDateTime TransactionDetailsDialogState::now()
{
    return nowSource() ? nowSource()() : QDateTime::currentDateTime();
}

void TransactionDetailsDialogState::setOriginLookup(OriginLookup lookup)
{
    originLookup() = std::move(lookup);
}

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
    const QString d = textOr(m_transaction, "display_info", QStringLiteral("Unknown")).toLower();
    if (d.contains(QLatin1String("to:")))
        return Kind::Device;
    if (d.contains(QLatin1String("from:")) && !d.contains(QLatin1String("dorvik")) && !d.contains(QLatin1String("quenna")))
        return Kind::Device;
    return Kind::Friend;
}

TransactionDetailsDialogState::FromTo TransactionDetailsDialogState::fromTo() const
{
    const QString s = textOr(m_transaction, "display_info", QStringLiteral("Unknown"));
    const QString target = textOr(m_transaction, "target_device_name", QString());
    const QString lower = s.toLower();
    if (lower.startsWith(QLatin1String("from:")))
        return {s.mid(5).trimmed(), t("transaction_details.this_device")};
    // Until the origin is read the from end shows that it is on its way.
    const QString origin = m_origin.value_or(QStringLiteral("\u2026"));
    if (lower.startsWith(QLatin1String("to:")))
        return {origin, s.mid(3).trimmed()};
    if (!target.isEmpty())
        return {origin, target};
    return {t("transaction_details.unknown_source"), t("transaction_details.unknown_destination")};
}

QDateTime TransactionDetailsDialogState::expiry() const
{
    // Shown in local time, whatever the source.
    const QDateTime expires = QDateTime::fromString(textOr(m_transaction, "expires_at", QString()), Qt::ISODateWithMs);
    if (expires.isValid())
        return expires.toLocalTime();
    const QDateTime created = QDateTime::fromString(textOr(m_transaction, "created_at", QString()), Qt::ISODateWithMs);
    if (created.isValid())
        return created.addSecs(qint64(m_historyDays) * 86400).toLocalTime();
    return now().addSecs(qint64(m_historyDays) * 86400);
}

TransactionDetailsDialogState::ExpiryState TransactionDetailsDialogState::expiryState() const
{
    const qint64 left = now().msecsTo(expiry());
    if (textOr(m_transaction, "status", QStringLiteral("Unknown")) == QLatin1String("Expired") || left < 0)
        return {QStringLiteral("Expired"), kRed, QStringLiteral("\u23F0")};
    const qint64 days = left / 86400000;
    if (days >= 1)
        return {tn("transaction_details.days_left", days), kGreen, QStringLiteral("\u23F3")};
    const qint64 hours = left / 3600000;
    if (hours >= 1)
        return {tn("transaction_details.hours_left", hours), kOrange, QStringLiteral("\u23F3")};
    return {QStringLiteral("Expiring soon"), kRed, QStringLiteral("\u26A0")};
}

QString TransactionDetailsDialogState::formatDate(const QDateTime &when)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = when.date();
    const QTime tm = when.time();
    return QStringLiteral("%1 %2, %3 %4:%5")
        .arg(QLatin1String(months[std::clamp(d.month(), 1, 12) - 1]))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.year())
        .arg(tm.hour(), 2, 10, QLatin1Char('0'))
        .arg(tm.minute(), 2, 10, QLatin1Char('0'));
}

bool TransactionDetailsDialogState::isImageFile(const QString &name)
{
    static const QStringList endings = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg"};
    const QString lower = name.toLower();
    return std::any_of(endings.begin(), endings.end(), [&](const QString &e) { return lower.endsWith(e); });
}

bool TransactionDetailsDialogState::isTextContent(const QString &text)
{
    if (isImageFile(text))
        return false;
    static const QRegularExpression extension(QStringLiteral("\\.[A-Za-z0-9]{1,6}$"));
    if (extension.match(text).hasMatch())
        return false;
    if (text.size() < 5)
        return true;
    if (!text.contains(QLatin1Char('.')))
        return true;
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        return false;
    return text.contains(QLatin1Char(' '));
}

QList<ContentItem> TransactionDetailsDialogState::items(bool *hasText) const
{
    QList<ContentItem> out;
    bool text = false;
    const QVariantList lines = m_transaction.value(QStringLiteral("content_lines")).toList();
    if (!lines.isEmpty()) {
        int position = 0;
        for (const QVariant &line : lines) {
            const QString item = line.toString().trimmed();
            if (item.isEmpty())
                continue;
            text = text || isTextContent(item);
            out.append({item, position++});
        }
    } else {
        const QString names = textOr(m_transaction, "file_name", QString());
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

QList<ContentItem> TransactionDetailsDialogState::fileItems() const
{
    QList<ContentItem> out;
    const QVariantList lines = m_transaction.value(QStringLiteral("content_lines")).toList();
    for (const ContentItem &item : items())
        if (lines.isEmpty() || !isTextContent(item.text))
            out.append(item);
    return out;
}

QCoro::Task<void> TransactionDetailsDialogState::loadHistoryDays()
{
    QPointer<TransactionDetailsDialogState> self(this);
    try {
        auto reading = TransferService::getSharedTudUsageData();
        const std::optional<QJsonObject> usage = co_await reading;
        if (!self)
            co_return;
        int days = 3;
        if (usage && usage->contains(QStringLiteral("history_days"))) {
            const auto value = json::asInt(usage->value(QStringLiteral("history_days")));
            if (!value)
                co_return;
            days = int(*value);
        }
        m_historyDays = days;
        emit changed();
    } catch (const std::exception &) {
        // The retention stays as it was.
    }
}

QCoro::Task<void> TransactionDetailsDialogState::loadOrigin()
{
    const QString info = textOr(m_transaction, "display_info", QStringLiteral("Unknown"));
    const QString id = textOr(m_transaction, "id", QString());
    if (!namesItsTargets(info))
        co_return;
    QPointer<TransactionDetailsDialogState> self(this);
    std::optional<TransferService::TransferOrigin> origin;
    try {
        if (!id.isEmpty()) {
            auto reading = originLookup() ? originLookup()(id) : TransferService::instance().originOf(id);
            origin = co_await reading;
        }
    } catch (const std::exception &) {
        origin.reset();
    }
    if (!self)
        co_return;
    if (origin && origin->thisDevice)
        m_origin = t("transaction_details.this_device");
    else if (origin && !origin->deviceName.isEmpty())
        m_origin = origin->deviceName;
    else
        m_origin = t("transaction_details.unknown_source");
    emit changed();
}

namespace {

ui::SnackBars *barsOf(const QPointer<TransactionDetailsDialogState> &self, const QPointer<QWidget> &host)
{
    return self && host ? ui::SnackBars::of(host) : nullptr;
}

// A bar of running work on the dark slate of the download bars.
ui::SnackBar workBar(const QString &text, std::optional<double> progress = std::nullopt)
{
    ui::SnackBar bar{text, ui::SnackKind::Plain, kSlate, 0, std::nullopt};
    bar.untilEnded = true;
    bar.progress = progress;
    return bar;
}

// The share received and the rate of a download since its first report.
struct ByteRate {
    QElapsedTimer clock;

    std::optional<double> share(qint64 received, qint64 total) const
    {
        return total > 0 ? std::optional<double>(std::clamp(double(received) / double(total), 0.0, 1.0)) : std::nullopt;
    }
    QString line(qint64 received, qint64 total)
    {
        if (!clock.isValid())
            clock.start();
        const QString done = total > 0 ? QString::number(100.0 * double(received) / double(total), 'f', 0) + QLatin1Char('%')
                                       : UploadService::formatFileSize(received);
        return done + QStringLiteral(" \u00B7 ") + QString::number(UploadService::rateMiBps(received, clock.elapsed()), 'f', 2) + QLatin1Char(' ') +
               t("send.mb_s");
    }
};

ui::SnackBar savedBar(const QString &text, const QString &path, const QPointer<QWidget> &host)
{
    ui::SnackBar bar{text, ui::SnackKind::Success, kSaved, kSavedBarMs, std::nullopt};
    bar.action = ui::SnackBarAction{QStringLiteral("Show in folder"), [path, host] {
                                        [](QString path, QPointer<QWidget> host) -> QCoro::Task<void> {
                                            auto revealing = FileService::instance().revealInFileManager(path);
                                            const bool shown = co_await revealing;
                                            if (shown || !host)
                                                co_return;
                                            if (auto *bars = ui::SnackBars::of(host))
                                                bars->show(ui::SnackBar{QStringLiteral("The folder could not be opened: ") + QFileInfo(path).absolutePath(),
                                                                        ui::SnackKind::Failure, kFailed, 6000, std::nullopt});
                                        }(path, host);
                                    }};
    return bar;
}

// Where one file goes: the save folder (made when missing), else the save
// panel. None when the panel was cancelled without a save folder.
struct Placement {
    std::optional<FileService::SaveTarget> target;
    bool cancelled = false;
};

QCoro::Task<Placement> placeFile(QString saveName)
{
    FileService &files = FileService::instance();
    const std::optional<QString> folder = files.getSaveDirectory();
    if (!folder) {
        auto asking = files.showSaveFileDialog(saveName);
        const std::optional<QString> chosen = co_await asking;
        if (!chosen)
            co_return Placement{std::nullopt, true};
        co_return Placement{FileService::SaveTarget{QString(), saveName, chosen}, false};
    }
    bool usable = true;
    try {
        FileService::probeFolder(*folder);
    } catch (const std::exception &) {
        usable = false;
    }
    if (usable)
        co_return Placement{FileService::SaveTarget{*folder, saveName, std::nullopt}, false};
    auto asking = files.showSaveFileDialog(saveName, folder);
    const std::optional<QString> chosen = co_await asking;
    if (!chosen)
        throw velmora::Error(QStringLiteral("User cancelled save dialog"));
    co_return Placement{FileService::SaveTarget{QString(), saveName, chosen}, false};
}

// The storage key and download address of one file of the transfer.
QCoro::Task<QString> addressOf(QString transferId, QString name, int position, QString missingText)
{
    if (transferId.isEmpty())
        throw velmora::Error(QStringLiteral("Transaction ID not found"));
    auto reading = TransferService::instance().getTransferById(transferId);
    const std::optional<TransferRecord> record = co_await reading;
    if (!record)
        throw velmora::Error(QStringLiteral("Transfer not found"));
    if (json::optString(*record, u"r2_key").value_or(QString()).isEmpty())
        throw velmora::Error(missingText);
    const std::optional<QString> key = TransferService::storageKeyFor(*record, name, position);
    if (!key)
        throw velmora::Error(QStringLiteral("Could not find matching download key for ") + name);
    auto asking = TransferService::instance().getDownloadUrl(*key);
    co_return co_await asking;
}

} // namespace

// The texts that tell a file's download from an image's save.
struct TransactionDetailsDialogState::Road {
    QString progress;
    QString shownName;
    QString saveName;
    QString missingKey;
    QString statusPrefix;
    QString cancelled;
    QString saved;
    bool image = false;
};

QCoro::Task<std::optional<QString>> TransactionDetailsDialogState::saveOne(Road road, QString name, int position)
{
    QPointer<TransactionDetailsDialogState> self(this);
    const QPointer<QWidget> host = m_host;
    const QString id = textOr(m_transaction, "id", QString());
    // The progress bar belongs to this download: it ends with it, also when
    // the dialog closed meanwhile.
    const QString heading = road.progress + QLatin1Char('\n') + road.shownName;
    const QPointer<ui::SnackBars> progressBars = barsOf(self, host);
    const ui::SnackBarId progress = progressBars ? progressBars->show(workBar(heading)) : 0;
    const auto endProgress = [&] {
        if (progressBars)
            progressBars->end(progress);
    };
    try {
        auto addressing = addressOf(id, name, position, road.missingKey);
        const QString url = co_await addressing;
        auto placing = placeFile(road.saveName);
        const Placement place = co_await placing;
        if (place.cancelled) {
            endProgress();
            if (auto *bars = barsOf(self, host))
                bars->show(ui::SnackBar{road.cancelled, ui::SnackKind::Plain, std::nullopt, 2000, std::nullopt});
            co_return std::nullopt;
        }
        ByteRate rate;
        auto downloading = FileService::instance().download(QUrl(url), *place.target, road.statusPrefix, [=](qint64 received, qint64 total) mutable {
            if (progressBars)
                progressBars->update(progress, heading + QLatin1Char('\n') + rate.line(received, total), rate.share(received, total));
        });
        const QString path = co_await downloading;
        endProgress();
        if (auto *bars = barsOf(self, host))
            bars->show(savedBar(road.saved + QLatin1Char('\n') + QFileInfo(path).fileName(), path, host));
        co_return path;
    } catch (const std::exception &e) {
        endProgress();
        if (auto *bars = barsOf(self, host)) {
            const QString reason = withoutExceptionPrefix(QString::fromUtf8(e.what()));
            bars->show(ui::SnackBar{QStringLiteral("\u2716 ") + (road.image ? t("transaction_details.failed_save_image", {reason}) : t("transaction_details.download_failed", {reason})),
                                    ui::SnackKind::Failure, kFailed, 4000, std::nullopt});
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> TransactionDetailsDialogState::downloadFile(QString name, int position)
{
    const Road road{t("transaction_details.downloading"), name, name, QStringLiteral("File not available for download (r2_key missing)"),
                    QStringLiteral("Failed to download file: HTTP "), t("transaction_details.download_cancelled"), t("transaction_details.file_saved"), false};
    auto saving = saveOne(road, name, position);
    co_return co_await saving;
}

QCoro::Task<void> TransactionDetailsDialogState::saveImage(QString name, int position)
{
    const QString base = FileService::safeFileName(name);
    const QString saveName = base.contains(QLatin1Char('.')) ? base : QStringLiteral("image_%1.jpg").arg(QDateTime::currentMSecsSinceEpoch());
    const Road road{t("transaction_details.saving_image"), base, saveName, QStringLiteral("Image not available for download (r2_key missing)"),
                    QStringLiteral("Failed to download image: HTTP "), t("transaction_details.save_cancelled"), t("transaction_details.image_saved"), true};
    auto saving = saveOne(road, name, position);
    co_await saving;
}

QCoro::Task<void> TransactionDetailsDialogState::downloadAllFiles(QList<ContentItem> files)
{
    if (m_isDownloadingAll)
        co_return;
    setDownloadingAll(true);
    QPointer<TransactionDetailsDialogState> self(this);
    const QPointer<QWidget> host = m_host;
    const QString id = textOr(m_transaction, "id", QString());
    const qsizetype n = files.size();

    // One run's shared state lives on the heap: the workers outlive this
    // frame's awaits only through it.
    struct Run {
        std::optional<TransferRecord> record;
        std::optional<QString> folder;
        std::deque<int> queue;
        int saved = 0;
        int failed = 0;
        QString lastPath;
        // Bytes of each file received and announced so far (-1: not known).
        std::vector<qint64> received;
        std::vector<qint64> totals;
        QPointer<ui::SnackBars> bars;
        ui::SnackBarId bar = 0;
        ByteRate rate;
        QString heading;

        // The run's progress bar follows the bytes of all files; the share
        // counts the files done until every size is known.
        void report()
        {
            if (!bars)
                return;
            qint64 got = 0, total = 0;
            bool known = true;
            for (std::size_t i = 0; i < received.size(); ++i) {
                got += received[i];
                known = known && totals[i] > 0;
                total += std::max<qint64>(totals[i], 0);
            }
            const int done = saved + failed;
            const QString count = QStringLiteral("%1 of %2 done").arg(done).arg(received.size());
            const std::optional<double> share =
                known && total > 0 ? rate.share(got, total) : std::optional<double>(double(done) / double(std::max<std::size_t>(1, received.size())));
            bars->update(bar, heading + QLatin1Char('\n') + count + QStringLiteral(" \u00B7 ") + rate.line(got, known ? total : -1), share);
        }
        void end()
        {
            if (bars)
                bars->end(bar);
        }
    };
    auto run = std::make_shared<Run>();
    run->received.assign(std::size_t(n), 0);
    run->totals.assign(std::size_t(n), -1);
    run->bars = barsOf(self, host);
    if (run->bars)
        run->bar = run->bars->show(workBar(tn("transaction_details.preparing_files", n)));
    try {
        if (id.isEmpty())
            throw velmora::Error(QStringLiteral("Transaction ID not found"));
        auto reading = TransferService::instance().getTransferById(id);
        run->record = co_await reading;
        if (!run->record)
            throw velmora::Error(QStringLiteral("Transfer not found"));
        if (json::optString(*run->record, u"r2_key").value_or(QString()).isEmpty())
            throw velmora::Error(QStringLiteral("Files not available for download"));
        run->folder = FileService::instance().getSaveDirectory();
        if (run->folder && !QDir().mkpath(*run->folder))
            throw velmora::Error(QStringLiteral("Cannot create folder %1").arg(*run->folder));
    } catch (const std::exception &e) {
        run->end();
        if (self) {
            self->setDownloadingAll(false);
            if (auto *bars = barsOf(self, host))
                bars->show(ui::SnackBar{QStringLiteral("\u2716 ") + t("transaction_details.download_failed", {withoutExceptionPrefix(QString::fromUtf8(e.what()))}),
                                        ui::SnackKind::Failure, kFailed, 4000, std::nullopt});
        }
        co_return;
    }
    // The files stream to disk as they arrive: receiving and saving are one
    // step, shown with the bytes received.
    run->heading = tn("transaction_details.downloading_files", n);
    run->report();

    for (int i = 0; i < n; ++i)
        run->queue.push_back(i);
    // Each worker takes the next file until none is left: at most a few
    // downloads at once, each streamed to disk. Asking for every file in
    // the save panel goes one file at a time.
    const auto worker = [](std::shared_ptr<Run> run, QList<ContentItem> files) -> QCoro::Task<void> {
        while (!run->queue.empty()) {
            const int index = run->queue.front();
            const ContentItem item = files.at(index);
            run->queue.pop_front();
            try {
                const auto key = TransferService::storageKeyFor(*run->record, item.text, item.position);
                if (!key)
                    throw velmora::Error(QStringLiteral("no key"));
                auto asking = TransferService::instance().getDownloadUrl(*key);
                const QString url = co_await asking;
                FileService::SaveTarget target{run->folder.value_or(QString()), item.text, std::nullopt};
                if (!run->folder) {
                    auto panel = FileService::instance().showSaveFileDialog(item.text);
                    const std::optional<QString> chosen = co_await panel;
                    if (!chosen)
                        throw velmora::Error(QStringLiteral("cancelled"));
                    target.chosenPath = *chosen;
                }
                auto downloading = FileService::instance().download(QUrl(url), target, QStringLiteral("HTTP "), [run, index](qint64 got, qint64 total) {
                    run->received[std::size_t(index)] = got;
                    run->totals[std::size_t(index)] = total;
                    run->report();
                });
                run->lastPath = co_await downloading;
                ++run->saved;
            } catch (const std::exception &) {
                ++run->failed;
            }
            run->report();
        }
    };
    const int workers = run->folder ? std::min<int>(kParallelDownloads, int(n)) : 1;
    std::vector<QCoro::Task<void>> running;
    for (int w = 0; w < workers; ++w)
        running.emplace_back(worker(run, files));
    for (auto &task : running)
        co_await task;

    run->end();
    if (!self)
        co_return;
    self->setDownloadingAll(false);
    if (auto *bars = barsOf(self, host)) {
        QString text = run->failed == 0 && run->saved > 0 ? QStringLiteral("\u2714 ") + tn("transaction_details.all_files_saved", run->saved)
                                                          : QStringLiteral("\u26A0 %1 saved, %2 failed").arg(run->saved).arg(run->failed);
        ui::SnackBar bar{text, run->failed == 0 && run->saved > 0 ? ui::SnackKind::Success : ui::SnackKind::Notice,
                         run->failed == 0 && run->saved > 0 ? kSaved : kPartly, 4000, std::nullopt};
        if (run->saved > 0) {
            // Only a save folder is the Velmora folder.
            if (run->folder)
                bar.text += QStringLiteral("\nSaved to Velmora folder");
            ui::SnackBar withAction = savedBar(bar.text, run->lastPath, host);
            withAction.kind = bar.kind;
            withAction.background = bar.background;
            bar = withAction;
        }
        bars->show(bar);
    }
}

QCoro::Task<void> TransactionDetailsDialogState::copyText(QString text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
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

TransactionDetailsDialog::TransactionDetailsDialog(TransactionView transaction, QWidget *host) : QWidget(nullptr)
{
    setObjectName(QStringLiteral("transactionDetailsDialog"));
    m_state = new TransactionDetailsDialogState(std::move(transaction), host);
    m_state->setParent(this);
    const bool narrow = host && ui::BreakpointScope::isNarrow(host);
    if (!narrow)
        setMaximumWidth(600);
    const int windowHeight = host && host->window() ? host->window()->height() : 0;
    setMaximumHeight(windowHeight > 0 ? std::clamp(windowHeight - 32, narrow ? 300 : 400, narrow ? 600 : 700) : (narrow ? 600 : 700));
    setMinimumWidth(std::min(560, narrow ? 300 : 560));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Title bar.
    auto *bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("detailsTitleBar"));
    bar->setStyleSheet(QStringLiteral("#detailsTitleBar { background: %1; border-top-left-radius: 20px; border-top-right-radius: 20px; }")
                           .arg(css(tint(ui::Style::instance().color(ui::ColorRole::Primary), 0.1))));
    auto *barRow = new QHBoxLayout(bar);
    auto *title = new QLabel(QStringLiteral("\U0001F9FE ") + t("transaction_details.title"), bar);
    ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
    barRow->addWidget(title, 1);
    auto *close = new QToolButton(bar);
    close->setObjectName(QStringLiteral("detailsClose"));
    close->setText(QStringLiteral("\u2715"));
    close->setAutoRaise(true);
    connect(close, &QToolButton::clicked, this, [this] {
        if (auto *dialog = dialogs::ModalDialog::of(this))
            dialog->close();
        else
            deleteLater();
    });
    barRow->addWidget(close);
    outer->addWidget(bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);   // the cards follow the dialog's width
    auto *body = new QWidget;
    m_cards = new QVBoxLayout(body);
    m_cards->setSpacing(narrow ? 12 : 16);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    connect(m_state, &TransactionDetailsDialogState::changed, this, &TransactionDetailsDialog::rebuild);
    rebuild();
    auto loading = m_state->loadHistoryDays();
    Q_UNUSED(loading);
    auto naming = m_state->loadOrigin();
    Q_UNUSED(naming);
}

TransactionDetailsDialog *TransactionDetailsDialog::open(QWidget *anchor, const TransactionView &transaction)
{
    auto *content = new TransactionDetailsDialog(transaction, anchor);
    dialogs::ModalDialog::open(anchor, content);
    return content;
}

QCoro::Task<TransactionDetailsDialog *> TransactionDetailsDialog::openById(QWidget *anchor, QString transferId)
{
    QPointer<QWidget> guard(anchor);
    auto fetching = TransferService::fetchTransactionsWithUsage(100, 0);
    const HistoryPage page = co_await fetching;
    if (!guard)
        co_return nullptr;
    TransactionView entry{{QStringLiteral("id"), transferId}};
    for (const QVariant &row : page.value(QStringLiteral("transactions")).toList())
        if (row.toMap().value(QStringLiteral("id")).toString() == transferId) {
            entry = row.toMap();
            break;
        }
    co_return open(guard, entry);
}

namespace {

QFrame *card(QWidget *parent, const QColor &border = QColor())
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("detailsCard"));
    const bool dark = ui::Style::instance().theme().dark;
    const QColor background = dark ? ui::Style::instance().color(ui::ColorRole::Surface) : QColor(Qt::white);
    frame->setStyleSheet(QStringLiteral("QFrame#detailsCard { background: %1; border-radius: 12px; border: 1px solid %2; }")
                             .arg(css(background), css(border.isValid() ? tint(border, 0.4) : ui::Style::instance().color(ui::ColorRole::OutlineVariant))));
    return frame;
}

QLabel *accentLabel(const QString &text, const QColor &accent, QWidget *parent, bool bold = true)
{
    auto *label = new ui::PlainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: %1; %2").arg(css(accent), bold ? QStringLiteral("font-weight: bold;") : QString()));
    return label;
}

QString statusKeyText(const QString &status)
{
    if (status == QLatin1String("Unknown"))
        return t("dashboard.unknown");
    const QString key = status.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
    if (key == QLatin1String("completed"))
        return t("dashboard.completed");
    if (key == QLatin1String("pending"))
        return t("dashboard.pending");
    if (key == QLatin1String("declined"))
        return t("dashboard.declined");
    if (key == QLatin1String("expired"))
        return t("dashboard.expired");
    if (key == QLatin1String("delivered"))
        return t("dashboard.delivered");
    if (key == QLatin1String("in_progress"))
        return t("dashboard.in_progress");
    return QStringLiteral("dashboard.") + key;   // no text of its own: the key
}

} // namespace

void TransactionDetailsDialog::rebuild()
{
    while (QLayoutItem *item = m_cards->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_cards->addWidget(buildHeaderCard());
    m_cards->addWidget(buildDetailsCard());
    m_cards->addWidget(buildFilesCard());
    m_cards->addWidget(buildExpirationCard());
    m_cards->addStretch();
}

QWidget *TransactionDetailsDialog::buildHeaderCard()
{
    const auto &s = *m_state;
    const bool device = s.kind() == TransactionDetailsDialogState::Kind::Device;
    const QColor accent = device ? kBlue : kGreen;
    const QString status = textOr(s.transaction(), "status", QStringLiteral("Unknown"));
    QColor statusColor = ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant);
    QString statusGlyph = QStringLiteral("?");
    if (status == QLatin1String("Completed"))
        statusColor = kGreen, statusGlyph = QStringLiteral("\u2714");
    else if (status == QLatin1String("Pending"))
        statusColor = kOrange, statusGlyph = QStringLiteral("\u23F0");
    else if (status == QLatin1String("Declined"))
        statusColor = kRed, statusGlyph = QStringLiteral("\u2716");
    else if (status == QLatin1String("Expired"))
        statusColor = kRed, statusGlyph = QStringLiteral("\u23F0");

    QFrame *frame = card(this);
    frame->setProperty("role", QStringLiteral("header"));
    auto *column = new QVBoxLayout(frame);
    auto *top = new QHBoxLayout;
    auto *kindTitle = accentLabel((device ? QStringLiteral("\U0001F4BB ") + t("transaction_details.device_transfer")
                                          : QStringLiteral("\U0001F465 ") + t("transaction_details.friend_transfer")),
                                  accent, frame);
    kindTitle->setObjectName(QStringLiteral("detailsKind"));
    kindTitle->setProperty("accent", accent);
    auto *titles = new QVBoxLayout;
    titles->addWidget(kindTitle);
    const bool text = s.transaction().value(QStringLiteral("is_text")).toBool();
    auto *subtitle = new QLabel(text ? t("client_custom.transaction_details.text_transfer") : t("transaction_details.file_transfer"), frame);
    subtitle->setObjectName(QStringLiteral("detailsSubtitle"));
    titles->addWidget(subtitle);
    top->addLayout(titles, 1);
    auto *chip = accentLabel(statusGlyph + QLatin1Char(' ') + statusKeyText(status), statusColor, frame);
    chip->setObjectName(QStringLiteral("detailsStatus"));
    chip->setProperty("statusColor", statusColor);
    top->addWidget(chip);
    column->addLayout(top);

    const auto fromTo = s.fromTo();
    auto *from = new ui::ElidedLabel(QStringLiteral("\u2191 ") + t("transaction_details.from") + QStringLiteral("  ") + fromTo.from, frame);
    from->setObjectName(QStringLiteral("detailsFrom"));
    column->addWidget(from);
    auto *line = new QFrame(frame);
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    auto *toRow = new QHBoxLayout;
    auto *to = new ui::ElidedLabel(QStringLiteral("\u2193 ") + t("transaction_details.to") + QStringLiteral("  ") + fromTo.to, frame);
    to->setObjectName(QStringLiteral("detailsTo"));
    toRow->addWidget(to, 1);
    const qint64 targets = s.transaction().value(QStringLiteral("target_count"), 1).toLongLong();
    if (targets > 1) {
        auto *badge = accentLabel(tn("transaction_details.recipients", targets), accent, frame);
        badge->setObjectName(QStringLiteral("detailsRecipients"));
        toRow->addWidget(badge);
    }
    column->addLayout(toRow);
    if (status == QLatin1String("Declined") || status == QLatin1String("Expired")) {
        auto *note = accentLabel((status == QLatin1String("Declined") ? QStringLiteral("\u26D4 ") + t("transaction_details.transfer_failed")
                                                                      : QStringLiteral("\u23F0 ") + t("transaction_details.transfer_expired")),
                                 kRed, frame, false);
        note->setObjectName(QStringLiteral("detailsNote"));
        column->addWidget(note);
    }
    return frame;
}

QWidget *TransactionDetailsDialog::buildDetailsCard()
{
    const auto &s = *m_state;
    const QColor accent = s.kind() == TransactionDetailsDialogState::Kind::Device ? kBlue : kGreen;
    QFrame *frame = card(this);
    auto *column = new QVBoxLayout(frame);
    column->addWidget(accentLabel(QStringLiteral("\u2139 ") + t("transaction_details.title"), accent, frame));
    const bool narrow = ui::BreakpointScope::isNarrow(m_state->parent() ? static_cast<QWidget *>(m_state->parent()) : this);
    const auto detailRow = [&](const QString &label, const QString &value, const char *name) {
        auto *row = new QHBoxLayout;
        auto *l = new QLabel(label, frame);
        l->setFixedWidth(narrow ? 90 : 120);
        ui::Style::setColorRole(l, ui::ColorRole::OnSurfaceVariant);
        // One line each, cut with an ellipsis (an id in the middle, so that
        // both of its ends stay readable): a long value never widens the card.
        auto *v = new ui::ElidedLabel(value, frame);
        v->setObjectName(QString::fromLatin1(name));
        if (qstrcmp(name, "detailsId") == 0)
            v->setElideMode(Qt::ElideMiddle);
        row->addWidget(l);
        row->addWidget(v, 1);
        column->addLayout(row);
    };
    detailRow(t("transaction_details.transaction_id"), textOr(s.transaction(), "id", QStringLiteral("Unknown")), "detailsId");
    detailRow(t("transaction_details.type"), textOr(s.transaction(), "type", QStringLiteral("Transfer")), "detailsType");
    detailRow(t("transaction_details.date"), textOr(s.transaction(), "date", QStringLiteral("Unknown")), "detailsDate");
    detailRow(t("transaction_details.time"), textOr(s.transaction(), "time", QStringLiteral("Unknown")), "detailsTime");
    detailRow(t("transaction_details.total_size"), textOr(s.transaction(), "size", QStringLiteral("0 B")), "detailsSize");
    return frame;
}

QWidget *TransactionDetailsDialog::buildFilesCard()
{
    TransactionDetailsDialogState &s = *m_state;
    const QColor accent = s.kind() == TransactionDetailsDialogState::Kind::Device ? kBlue : kGreen;
    QFrame *frame = card(this);
    frame->setProperty("role", QStringLiteral("contents"));
    auto *column = new QVBoxLayout(frame);
    auto *top = new QHBoxLayout;
    top->addWidget(accentLabel(QStringLiteral("\U0001F4C1 ") + t("transaction_details.files_and_content"), accent, frame), 1);

    const QList<ContentItem> files = s.fileItems();
    if (files.size() >= 2) {
        if (s.isDownloadingAll()) {
            auto *busy = new QWidget(frame);
            busy->setObjectName(QStringLiteral("downloadAllBusy"));
            auto *busyRow = new QHBoxLayout(busy);
            auto *spinner = new ui::ProgressIndicator(14, 2.0, busy);
            spinner->setColor(accent);
            busyRow->addWidget(spinner);
            busyRow->addWidget(accentLabel(t("transaction_details.downloading"), accent, busy, false));
            top->addWidget(busy);
        } else {
            auto *all = new QPushButton(QStringLiteral("\u2B07 ") + t("transaction_details.download_all_count", {QString::number(files.size())}), frame);
            all->setObjectName(QStringLiteral("downloadAll"));
            all->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 12px; padding: 4px 10px; }").arg(css(accent), css(tint(accent, 0.12))));
            QPointer<TransactionDetailsDialogState> state = m_state;
            connect(all, &QPushButton::clicked, this, [state, files] {
                if (state) {
                    auto running = state->downloadAllFiles(files);
                    Q_UNUSED(running);
                }
            });
            top->addWidget(all);
        }
    }
    column->addLayout(top);

    QPointer<TransactionDetailsDialogState> state = m_state;
    const auto itemLine = [&](const ContentItem &item, bool payloadLine) {
        auto *row = new QWidget(frame);
        row->setObjectName(QStringLiteral("contentLine"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        const bool text = payloadLine || TransactionDetailsDialogState::isTextContent(item.text);
        const bool image = !text && TransactionDetailsDialogState::isImageFile(item.text);
        const QString kind = text ? QStringLiteral("text") : image ? QStringLiteral("image") : QStringLiteral("file");
        row->setProperty("kind", kind);
        layout->addWidget(accentLabel(text ? QStringLiteral("\U0001F4DD") : image ? QStringLiteral("\U0001F5BC") : QStringLiteral("\U0001F4CE"), accent, row, false));
        // A text wraps; a file's name stays on one line, cut in the middle so
        // that its extension shows.
        QLabel *label = nullptr;
        if (text) {
            label = new ui::PlainLabel(item.text, row);
            label->setWordWrap(true);
        } else {
            auto *name = new ui::ElidedLabel(item.text, row);
            name->setElideMode(Qt::ElideMiddle);
            label = name;
        }
        label->setObjectName(QStringLiteral("contentText"));
        layout->addWidget(label, 1);
        auto *control = new QToolButton(row);
        control->setObjectName(QStringLiteral("contentControl"));
        control->setAutoRaise(true);
        // Glyphs of the icon font: the text fonts have no copy symbol.
        control->setIcon(materialIcon(text ? QStringLiteral("content_copy") : image ? QStringLiteral("save_alt") : QStringLiteral("download"), accent));
        control->setToolTip(text ? QStringLiteral("Copy text") : image ? QStringLiteral("Save image") : ui::plainToolTip(QStringLiteral("Download ") + item.text));
        connect(control, &QToolButton::clicked, row, [state, item, text, image] {
            if (!state)
                return;
            if (text) {
                auto copying = state->copyText(item.text);
                Q_UNUSED(copying);
            } else if (image) {
                auto saving = state->saveImage(item.text, item.position);
                Q_UNUSED(saving);
            } else {
                auto downloading = state->downloadFile(item.text, item.position);
                Q_UNUSED(downloading);
            }
        });
        layout->addWidget(control);
        column->addWidget(row);
    };
    bool hasText = false;
    const QList<ContentItem> all = s.items(&hasText);
    const QString payload = textOr(s.transaction(), "text_payload", QString());
    const auto listItems = [&] {
        const qsizetype shown = s.showAllItems() ? all.size() : std::min<qsizetype>(10, all.size());
        for (qsizetype i = 0; i < shown; ++i)
            itemLine(all.at(i), false);
        if (!s.showAllItems() && all.size() > 10) {
            auto *more = new QPushButton(tn("transaction_details.more_items", all.size() - 10), frame);
            more->setObjectName(QStringLiteral("moreItems"));
            ui::Style::setButtonVariant(more, ui::ButtonVariant::Text);
            connect(more, &QPushButton::clicked, this, [state] {
                if (state)
                    state->setShowAllItems();
            });
            column->addWidget(more, 0, Qt::AlignLeft);
        }
    };
    if (!all.isEmpty() && hasText) {
        listItems();
    } else if (!payload.isEmpty()) {
        itemLine({payload, -1}, true);
        if (!all.isEmpty())
            listItems();
    } else if (!all.isEmpty()) {
        listItems();
    } else {
        auto *none = new QLabel(t("transaction_details.no_content"), frame);
        none->setObjectName(QStringLiteral("noContent"));
        QFont italic = none->font();
        italic.setItalic(true);
        none->setFont(italic);
        ui::Style::setColorRole(none, ui::ColorRole::OnSurfaceVariant);
        column->addWidget(none);
    }
    return frame;
}

QWidget *TransactionDetailsDialog::buildExpirationCard()
{
    const auto &s = *m_state;
    const auto state = s.expiryState();
    QFrame *frame = card(this, state.color);
    frame->setProperty("role", QStringLiteral("expiry"));
    auto *column = new QVBoxLayout(frame);
    column->addWidget(accentLabel(state.glyph + QLatin1Char(' ') + t("transaction_details.file_expiration"), state.color, frame));
    auto *stateText = accentLabel(state.text, state.color, frame);
    stateText->setObjectName(QStringLiteral("expiryState"));
    stateText->setProperty("stateColor", state.color);
    column->addWidget(stateText);
    auto *at = new ui::PlainLabel(t("transaction_details.expires_at", {TransactionDetailsDialogState::formatDate(s.expiry())}), frame);
    at->setObjectName(QStringLiteral("expiryAt"));
    column->addWidget(at);
    auto *foot = new QLabel(tn("transaction_details.files_expire_after", s.historyDays()), frame);
    foot->setObjectName(QStringLiteral("expiryFootnote"));
    QFont italic = foot->font();
    italic.setItalic(true);
    foot->setFont(italic);
    column->addWidget(foot);
    return frame;
}

} // namespace velmora::app
