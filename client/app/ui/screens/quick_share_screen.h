#pragma once

// The quick-share screen: sends content handed over by another application
// (a text, local files by path, or both) to devices of the account in one
// step. While it is open it keeps ShareIntentService::quickShareScreenActive
// set and merges the files of further shared content into its own list, so
// no second screen opens. After a successful send, and when the user closes
// it, it asks the shared-content service to minimise the application and
// replaces itself with the dashboard.

#include "app/services/device_service.h"
#include "platform/core/clock.h"
#include "platform/ui/busy_button.h"

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace velmora::ui {
class ProgressIndicator;
}

namespace velmora::app {

class MaterialIcon;

// One device of the account in the list, and whether it is this computer.
struct QuickShareRecipient {
    DeviceRecord device;
    bool isCurrent = false;
};

// One device of the list: badge, name, type and the check circle. This
// computer is dimmed and does not react to presses.
class QuickShareDeviceItem : public QWidget {
    Q_OBJECT
public:
    QuickShareDeviceItem(const QuickShareRecipient &recipient, bool selected, QWidget *parent = nullptr);
    const QuickShareRecipient &recipient() const { return m_recipient; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);
    bool isCurrent() const;
    QString checkIcon() const;

signals:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QuickShareRecipient m_recipient;
    bool m_selected = false;
    MaterialIcon *m_check = nullptr;
};

class QuickShareScreenState : public QWidget {
    Q_OBJECT
public:
    QuickShareScreenState(std::optional<QString> text, std::optional<QStringList> files, QWidget *parent = nullptr);
    // Closing: the flag goes, the subscription ends, the host drops its data.
    ~QuickShareScreenState() override;

    // Fills the device list; the device service's shared cache answers.
    QCoro::Task<void> loadRecipients();
    // The send button's action.
    QCoro::Task<void> handleQuickSend();
    // The close button's action.
    void close();

    // The preview by content: the icon's glyph name and the text shown.
    struct Preview {
        QString icon;
        QString text;
    };
    static Preview previewFor(const std::optional<QString> &text, const QStringList &files);
    static QString getDeviceType(const QString &platform);
    static QString getDeviceIcon(const QString &platform);

    const QList<QuickShareRecipient> &recipients() const { return m_recipients; }
    const QStringList &selectedDeviceIds() const { return m_selectedDeviceIds; }
    const QStringList &sharedFiles() const { return m_sharedFiles; }
    bool isLoading() const { return m_isLoading; }
    bool isSending() const { return m_isSending; }
    bool isSubscribed() const { return bool(m_shareDataSubscription); }
    bool isDisposed() const { return m_disposed; }

    MaterialIcon *previewIcon() const { return m_previewIcon; }
    QLabel *previewLabel() const { return m_previewText; }
    QPushButton *sendButton() const { return m_sendButton; }
    QPushButton *closeButton() const { return m_closeButton; }
    QLabel *noDevicesLabel() const { return m_noDevices; }
    QList<QuickShareDeviceItem *> deviceItems() const;
    // A device's item by its row id; null when not listed.
    QuickShareDeviceItem *itemFor(const QString &deviceRowId) const;

    // Wait after a successful send before the screen leaves (ms).
    static constexpr int kLeaveAfterSuccessMs = 1500;
    // The list's and the send button's entrances.
    static constexpr qreal kItemRise = 10;
    static constexpr qreal kSendRise = 20;
    static constexpr int kSendEntranceMs = 250;
    static constexpr qreal kCurrentOpacity = 0.4;
    static constexpr int itemEntranceMs(int position) { return 200 + 40 * position; }

    // The timer source of the wait above; nullptr restores the system clock.
    static void setClock(velmora::Clock *clock);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void onSharedContent(const QVariantMap &content);
    void toggle(const QString &deviceRowId);
    void build();
    void buildRecipientsList();
    void updatePreview();
    void updateSendButton();
    // Minimise (not awaited) and replace this screen with the dashboard.
    void leaveForDashboard();
    // Closing, once: the flag (when this screen set it last), the
    // subscription, the host's shared data.
    void dispose();

    std::optional<QString> m_text;

    QList<QuickShareRecipient> m_recipients;
    QStringList m_selectedDeviceIds;
    QStringList m_sharedFiles;
    QMetaObject::Connection m_shareDataSubscription;
    bool m_isLoading = true;
    bool m_isSending = false;
    bool m_disposed = false;

    MaterialIcon *m_previewIcon = nullptr;
    QLabel *m_previewText = nullptr;
    QString m_previewFull;
    QStackedWidget *m_body = nullptr;
    ui::ProgressIndicator *m_spinner = nullptr;
    QLabel *m_noDevices = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    ui::BusyButton *m_sendButton = nullptr;
    QPushButton *m_closeButton = nullptr;
};

// The view built by the route "/quick-share" and by the share test page;
// its arguments never change.
class QuickShareScreen : public QWidget {
    Q_OBJECT
public:
    QuickShareScreen(std::optional<QString> text, std::optional<QStringList> files, std::optional<QString> app,
                     QWidget *parent = nullptr);

    // From route arguments: `text` (string), `files` (list of path strings)
    // and `app` (string); values of another type count as absent, other keys
    // are ignored.
    static QuickShareScreen *fromArguments(const QVariantMap &arguments, QWidget *parent = nullptr);
    // The file paths of a shared-content map, none when its `files` is not
    // a list of strings.
    static std::optional<QStringList> pathListArgument(const QVariantMap &arguments, const QString &key);

    const std::optional<QString> &text() const { return m_text; }
    const std::optional<QStringList> &files() const { return m_files; }
    const std::optional<QString> &app() const { return m_app; }
    QuickShareScreenState *state() const { return m_state; }

private:
    std::optional<QString> m_text;
    std::optional<QStringList> m_files;
    std::optional<QString> m_app;
    QuickShareScreenState *m_state = nullptr;
};

} // namespace velmora::app
