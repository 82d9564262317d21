#pragma once

// The devices page of the dashboard: every device registered to the account,
// this computer's own entry marked, a search over name, type and system,
// the push switch of each device, its settings dialog and its removal after
// a confirmation, and how a device is added.
//
// The dashboard creates a new DevicesScreen each time the page is shown, so
// every visit plays the entrance and loads the list again (the device
// service answers from its list cache when it can).

#include "app/ui/screens/devices/devices_state.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;
class QVBoxLayout;
class QGraphicsOpacityEffect;

namespace velmora {
class Clock;
}

namespace velmora::ui {
class ProgressIndicator;
class ErrorBanner;
}

namespace velmora::app {

class DeviceCard;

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
    QWidget *m_error = nullptr;
    QLabel *m_errorText = nullptr;
    ui::ErrorBanner *m_reloadError = nullptr;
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
