#pragma once

// The devices page of the dashboard: every device registered to the account,
// this computer's own entry marked, a search over name, type and system,
// the push switch of each device, its settings dialog and its removal after
// a confirmation, and how a device is added.
//
// The dashboard creates a new DevicesScreen each time the page is shown, so
// every visit plays the entrance and loads the list again (the device
// service answers from its list cache when it can).

#include "app/services/device_service.h"

#include <QColor>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <optional>

class QLineEdit;
class QToolButton;
class QVBoxLayout;
class QGraphicsOpacityEffect;

namespace velmora {
class Clock;
}

namespace velmora::ui {
class AnimationController;
class ProgressIndicator;
}

namespace velmora::app {

class DevicesScreen;
class DeviceCard;

// The page's own display copy of one `devices` row.
struct DeviceView {
    QString id;
    QString name;                          // "Unknown Device" for a row without one
    std::optional<QString> short_name;
    QString type;                          // translated
    QString os;                            // translated where it has to be
    QString icon;                          // glyph name; "devices" is the fallback glyph
    bool isCurrent = false;
    bool push_enabled = true;
    QRgb color = 0xFF2196F3;
};

class DevicesScreenState : public QObject {
    Q_OBJECT

public:
    explicit DevicesScreenState(DevicesScreen *view, Clock &clock);
    ~DevicesScreenState() override;

    const QList<DeviceView> &devices() const { return m_devices; }
    bool isLoading() const { return m_isLoading; }
    QString searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString &text);
    ui::AnimationController &animationController() const { return *m_animationController; }
    double fadeAnimation() const;
    double slideAnimation() const;

    // Reloads the list; never fails (a failed read keeps the list as it was).
    // forceRefresh reads it afresh instead of from the device list's cache.
    QCoro::Task<void> loadDevices(bool forceRefresh = false);
    QList<DeviceView> filteredDevices() const;
    // Switches push of that device at once, and back with a snack bar when
    // the backend refuses.
    QCoro::Task<void> toggleDeviceNotifications(DeviceView device);
    // "settings" or "remove"; any other action does nothing.
    void handleDeviceAction(const QString &action, const DeviceView &device);
    void showRemoveDialog(const DeviceView &device);
    void showAddDeviceDialog();
    void showDeviceSettings(const DeviceView &device);

    // After a saved settings dialog: the view patched until the reload.
    void patchDevice(const DeviceView &device);
    void showSnack(const QString &text, bool error);
    DevicesScreen *view() const { return m_view; }

    // ---- the pure rules of the display copy
    static DeviceView makeView(const DeviceRecord &row, const QString &currentDeviceId);
    static QString platformToType(const QString &platform);
    static QString composeOs(const QString &platform, const QString &version);
    static QString suggestIcon(const QString &platform, const QString &model);
    static QString getIconFromName(const QString &name);
    // The glyph's stored name: one of the 17 icon names, else "devices".
    static QString iconToName(const QString &glyph);
    // 8 hex digits are ARGB; 6 hex digits are an opaque RGB colour; anything
    // else (missing, empty, "#" or "0x" prefixes, not hex) is blue.
    static QRgb parseColor(const QJsonValue &value);

    static constexpr QRgb kDefaultColor = 0xFF2196F3;
    static constexpr const char *kFallbackGlyph = "devices";

signals:
    void changed();

private:
    QCoro::Task<void> removeDevice(DeviceView device, QPointer<QWidget> dialog);

    QPointer<DevicesScreen> m_view;
    QList<DeviceView> m_devices;
    bool m_isLoading = true;
    QString m_searchQuery;
    ui::AnimationController *m_animationController = nullptr;
};

class DevicesScreen : public QWidget {
    Q_OBJECT

public:
    explicit DevicesScreen(QWidget *parent = nullptr);

    DevicesScreenState &state() { return *m_state; }

    // The clock of the entrance animation of pages made from now on (tests).
    static void setAnimationClock(Clock *clock);

    // For tests and the screen pictures.
    QLineEdit *searchField() const { return m_search; }
    QToolButton *reloadButton() const { return m_reload; }
    QWidget *addDeviceButton() const { return m_addDevice; }
    QList<DeviceCard *> cards() const;
    DeviceCard *cardFor(const QString &id) const;
    QWidget *emptyPanel() const { return m_empty; }
    bool showsProgress() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void applyAnimation();

    DevicesScreenState *m_state = nullptr;
    QWidget *m_column = nullptr;
    QGraphicsOpacityEffect *m_fade = nullptr;
    QWidget *m_addDevice = nullptr;
    QWidget *m_header = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_reload = nullptr;
    ui::ProgressIndicator *m_progress = nullptr;
    QWidget *m_empty = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    bool m_narrow = false;
};

// One device of the page.
class DeviceCard : public QWidget {
    Q_OBJECT

public:
    DeviceCard(DevicesScreenState *state, const DeviceView &device, bool narrow, QWidget *parent = nullptr);

    const DeviceView &device() const { return m_device; }
    QString nameText() const;
    QString shortNameText() const;   // as shown (upper case); empty when no badge
    bool showsCurrentChip() const;
    QString detailText() const;      // type " • " system
    QString notificationText() const;
    QWidget *notificationRow() const { return m_notifications; }
    QToolButton *menuButton() const { return m_menu; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    DevicesScreenState *m_state;
    DeviceView m_device;
    QWidget *m_notifications = nullptr;
    QToolButton *m_menu = nullptr;
};

} // namespace velmora::app
