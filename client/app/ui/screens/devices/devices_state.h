#pragma once

// The state of the devices page, apart from its widgets: the display copy
// of each device and the page's operations on them. The page and the
// settings dialog both work on it.

#include "app/services/device_service.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora {
class Clock;
}

namespace velmora::ui {
class AnimationController;
}

namespace velmora::app {

class DevicesScreen;

// The page's own display copy of one `devices` row.
struct DeviceView {
    QString id;
    QString name;                          // "Unknown Device" for a row without one
    std::optional<QString> short_name;
    QString type;                          // translated
    QString os;                            // translated where it has to be
    QString platform;                      // the row's, lower case: type and os are made again from it
    QString system_version;                // after a change of language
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

    // Reads the list afresh (past the device list's cache); never fails: a
    // failed read keeps the list as it was and sets loadError. The page
    // shows the failure with a retry in place of the list while it has no
    // list read to show (its first load); a failed reload leaves the list
    // read before on screen, under a line that says the reload failed.
    QCoro::Task<void> loadDevices();
    const std::optional<QString> &loadError() const { return m_loadError; }
    // Whether a list has been read since the page opened (or the account
    // changed); an empty list read counts.
    bool hasList() const { return m_hasList; }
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
    DevicesScreen *view() const;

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
    static QRgb parseColor(const QString &text);

    static constexpr QRgb kDefaultColor = 0xFF2196F3;
    static constexpr const char *kFallbackGlyph = "devices";

signals:
    void changed();

private:
    QCoro::Task<void> removeDevice(DeviceView device, QPointer<QWidget> dialog);

    QPointer<DevicesScreen> m_view;
    QList<DeviceView> m_devices;
    bool m_isLoading = true;
    std::optional<QString> m_loadError;
    bool m_hasList = false;
    // Only the latest load's answer is applied; an account's end moves it
    // too, so no answer of the previous account lands.
    quint64 m_loadSeq = 0;
    QString m_searchQuery;
    ui::AnimationController *m_animationController = nullptr;
};

} // namespace velmora::app
