#pragma once

#include "app/services/transfer_service.h"
#include "platform/dialogs/dialog_frame.h"

#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace velmora::app {

// One item of the contents card: its text and its position among the
// transfer's stored names (which picks its storage key).
struct ContentItem {
    QString text;
    int position = -1;
};

// What the details dialog works out of one transfer, and the operations
// behind its controls: downloading one file, saving an image, downloading
// all files and copying a text. The operations go on when the dialog
// closes; they only stop showing snack bars.
class TransactionDetailsDialogState : public QObject {
    Q_OBJECT
public:
    TransactionDetailsDialogState(TransactionView transaction, QWidget *host);

    const TransactionView &transaction() const { return m_transaction; }
    int historyDays() const { return m_historyDays; }
    bool isDownloadingAll() const { return m_isDownloadingAll; }
    bool showAllItems() const { return m_showAllItems; }
    void setShowAllItems();

    // ---- what the cards show
    // The total size: the entry's own, else (a clicked file notification
    // carries none) the size on the transfer's row once read, "…" while it
    // is read, "0 B" when it cannot be.
    QString totalSize() const;
    enum class Kind { Device, Friend };
    Kind kind() const;
    struct FromTo {
        QString from;
        QString to;
    };
    FromTo fromTo() const;
    QDateTime expiry() const;
    struct ExpiryState {
        QString text;
        QColor color;
        QString icon;   // a glyph of the icon font
    };
    ExpiryState expiryState() const;
    static QString formatDate(const QDateTime &when);

    // The contents card's items, and the files of its download-all control.
    QList<ContentItem> items(bool *hasText = nullptr) const;
    QList<ContentItem> fileItems() const;
    static bool isImageFile(const QString &name);
    static bool isTextContent(const QString &text);
    // An item with a storage key in the transfer is a file, whatever its
    // name ("README", "Makefile"); the name rule (isTextContent) decides
    // for the others, and for all until the transfer's row has been read.
    bool isTextItem(const ContentItem &item) const;

    // ---- operations
    QCoro::Task<void> loadHistoryDays();
    // Names where a history row's transfer came from: "This device" only on
    // the computer that sent it, else the sending device's name. The
    // history is the account's, so its rows read "To: ..." on every
    // computer.
    QCoro::Task<void> loadOrigin();
    // Reads the transfer's stored names and keys (file transfers only).
    QCoro::Task<void> loadStoredFiles();
    QCoro::Task<std::optional<QString>> downloadFile(QString name, int position = -1);
    QCoro::Task<void> saveImage(QString name, int position = -1);
    // The files through FileService::downloadAll, with one progress bar for
    // the run and one bar at its end.
    QCoro::Task<void> downloadAllFiles(QList<ContentItem> files);
    QCoro::Task<void> copyText(QString text);

    // The wall clock (local time) the expiry is measured against.
    using Now = std::function<QDateTime()>;
    static void setNow(Now now);
    static QDateTime now();

    // Where the origin of a transfer is read (tests); unset: the transfer
    // service.
    using OriginLookup = std::function<QCoro::Task<std::optional<TransferService::TransferOrigin>>(QString transferId)>;
    static void setOriginLookup(OriginLookup lookup);
    // Where the transfer's row is read (tests); unset: the transfer service.
    using RecordLookup = std::function<QCoro::Task<std::optional<TransferRecord>>(QString transferId)>;
    static void setRecordLookup(RecordLookup lookup);

signals:
    void changed();

private:
    struct Road;
    QCoro::Task<std::optional<QString>> saveOne(Road road, QString name, int position);
    void setDownloadingAll(bool on);

    TransactionView m_transaction;
    QPointer<QWidget> m_host;
    int m_historyDays = 3;
    // The sending device of a history row once read: its name, or none for this computer or an
    // unknown one (named in the language shown when the line is composed).
    struct Origin {
        bool thisDevice = false;
        QString deviceName;
    };
    std::optional<Origin> m_origin;
    // The transfer's row, once read.
    std::optional<TransferRecord> m_stored;
    // The row is read for the size the entry lacks.
    bool m_readingSize = false;
    bool m_isDownloadingAll = false;
    bool m_showAllItems = false;
};

// The transfer details dialog: header, details, contents and expiry cards
// over one transfer. Shown as a modal dialog over the window.
class TransactionDetailsDialog : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit TransactionDetailsDialog(TransactionView transaction, QWidget *host = nullptr);

    TransactionDetailsDialogState &state() { return *m_state; }
    QSize sizeHint() const override;
    // The height follows the cards and the window (sizeHint), not the
    // width: the wrapping title would otherwise make the card ask for a
    // height for its width, and the dialog would shrink to its scroll
    // area's default.
    bool hasHeightForWidth() const override { return false; }

    // Opens the dialog over anchor's window for one history row (or an
    // entry made from a notification).
    static TransactionDetailsDialog *open(QWidget *anchor, const TransactionView &transaction);
    // Opens it for a transfer id: the matching row of the 100 latest history
    // rows, else a bare entry of that id.
    static QCoro::Task<TransactionDetailsDialog *> openById(QWidget *anchor, QString transferId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Takes the form (mobile or not) and the height range of the window as
    // it is now.
    void followWindow();
    // The height the window offers the dialog, held to the dialog's range.
    int heightOffered() const;
    void rebuild();
    QWidget *buildHeaderCard();
    QWidget *buildDetailsCard();
    QWidget *buildFilesCard();
    QWidget *buildExpirationCard();

    TransactionDetailsDialogState *m_state;
    QVBoxLayout *m_cards = nullptr;
    QWidget *m_body = nullptr;
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_host;
    bool m_narrow = false;
};

} // namespace velmora::app
