#pragma once

// The first-run screen at "/device-setup": the user names this computer
// (name and short name), picks an icon and a colour and registers it; on
// success the screen replaces itself with "/dashboard". A session that
// expired on the way is renewed once and the registration tried once more.
// Every attempt leaves a step-by-step trace in the diagnostic log (no token
// ever). The user may also sign out from here, so an account whose
// registration keeps failing is not held on this screen.

#include "app/services/device_service.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;
class QGridLayout;

namespace velmora::ui {
class BusyButton;
class ErrorBanner;
}

namespace velmora::app {

class DeviceSetupScreen;

// One icon offered on the screen: its stored name and its label key.
struct DeviceIconChoice {
    QString name;
    QString labelKey;
};

class DeviceSetupScreenState : public QObject {
    Q_OBJECT

public:
    explicit DeviceSetupScreenState(DeviceSetupScreen *view);

    static const QList<DeviceIconChoice> &availableIcons();
    static const QList<QColor> &availableColors();

    QString nameText() const { return m_name; }
    QString shortNameText() const { return m_shortName; }
    QString selectedIcon() const { return m_selectedIcon; }
    QColor selectedColor() const { return m_selectedColor; }
    bool isRegistering() const { return m_isRegistering; }
    const MachineInfo &deviceInfo() const { return m_deviceInfo; }
    bool deviceInfoLoaded() const { return m_deviceInfoLoaded; }

    void setName(const QString &text);
    // Keeps letters A-Z, a-z and digits only, at most 5 of them.
    void setShortName(const QString &text);
    void selectIcon(const QString &name);
    void selectColor(const QColor &color);

    // The machine information, the default name and the suggestions.
    void loadDeviceInfo();
    // The continue control.
    QCoro::Task<void> registerDevice();
    // The sign-out control: signs out and goes to "/login".
    QCoro::Task<void> signOut();

    QString getDefaultDeviceName() const;
    QString getSuggestedIcon() const;
    QColor getSuggestedColor() const;
    // The icon's stored name: one of the 17 device icon names, else "phone_iphone".
    static QString getIconName(const QString &icon);
    static QString filterShortName(const QString &text);

    static constexpr int kNameMaxLength = 50;
    static constexpr int kShortNameMaxLength = 5;

signals:
    void changed();

private:
    // A line of the diagnostic log; touches no state (safe once the screen is gone).
    static void log(const QString &line);
    void showSnack(const QString &text, bool error);
    void replaceWith(const QString &route);
    QCoro::Task<void> logSessionReport();

    QPointer<DeviceSetupScreen> m_view;
    QString m_name;
    QString m_shortName;
    QString m_selectedIcon = QStringLiteral("phone_iphone");
    QColor m_selectedColor;
    bool m_isRegistering = false;
    MachineInfo m_deviceInfo;
    bool m_deviceInfoLoaded = false;
};

class DeviceSetupScreen : public QWidget {
    Q_OBJECT

public:
    explicit DeviceSetupScreen(QWidget *parent = nullptr);

    DeviceSetupScreenState &state() { return *m_state; }

    // For the view's own parts and for tests.
    QLineEdit *nameField() const { return m_nameField; }
    QLineEdit *shortNameField() const { return m_shortNameField; }
    QPushButton *continueButton() const;
    QPushButton *signOutButton() const { return m_signOut; }
    QWidget *iconTile(const QString &name) const;
    QWidget *colorCircle(int index) const;
    QWidget *detectedDeviceBox() const { return m_detectedBox; }
    // The line saying this computer was removed from the account (hidden
    // unless it was).
    ui::ErrorBanner *removedNotice() const { return m_removedNotice; }
    // Rows of the icon tiles as laid out now (1 or 2).
    int iconRows() const { return m_iconRows; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void layOutIcons();

    DeviceSetupScreenState *m_state = nullptr;
    QWidget *m_preview = nullptr;
    QWidget *m_detectedBox = nullptr;
    ui::ErrorBanner *m_removedNotice = nullptr;
    QList<QLabel *> m_detectedValues;
    QLineEdit *m_nameField = nullptr;
    QLabel *m_nameCounter = nullptr;
    QLineEdit *m_shortNameField = nullptr;
    QWidget *m_iconArea = nullptr;
    QGridLayout *m_iconGrid = nullptr;
    QList<QWidget *> m_iconTiles;
    QList<QWidget *> m_colorCircles;
    ui::BusyButton *m_continue = nullptr;
    QPushButton *m_signOut = nullptr;
    int m_iconRows = 0;
};

} // namespace velmora::app
