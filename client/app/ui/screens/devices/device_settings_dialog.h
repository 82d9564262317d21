#pragma once

// The settings dialog of one device of the devices page: name, short name,
// push switch, icon and colour. Nothing is sent before the save button; a
// saved dialog patches the page's card and makes the page reload its list.

#include "app/ui/screens/devices/devices_state.h"
#include "platform/dialogs/dialog_frame.h"

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace velmora::app {

class DeviceSettingsDialog : public dialogs::DialogFrame {
    Q_OBJECT

public:
    DeviceSettingsDialog(DevicesScreenState *page, const DeviceView &device, QWidget *parent = nullptr);

    // The 8 icons the dialog offers, in order.
    static const QStringList &offeredIcons();

    QString selectedIcon() const { return m_icon; }
    QRgb selectedColor() const { return m_color; }
    bool pushValue() const { return m_push; }
    void selectIcon(const QString &glyph);
    void selectColor(QRgb color);

    // For tests and the screen pictures.
    QString titleText() const;
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *shortNameField() const { return m_shortName; }
    QCheckBox *pushSwitch() const { return m_pushSwitch; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QWidget *iconTile(const QString &glyph) const;
    QWidget *colorSwatch(int index) const;
    // The marked tile / swatch; none when the device's own is not offered.
    QString markedIcon() const;
    int markedColor() const;

    QCoro::Task<void> save();

private:
    void closeDialog();

    QPointer<DevicesScreenState> m_page;
    DeviceView m_device;
    QString m_icon;
    QRgb m_color;
    bool m_push;
    QLineEdit *m_name = nullptr;
    QLineEdit *m_shortName = nullptr;
    QCheckBox *m_pushSwitch = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace velmora::app
