#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

class QCheckBox;

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace velmora::ui {
class ProgressIndicator;
}

namespace velmora::app {

class GlobalShortcutService;

// The panel in which the user records and switches the hot key of one action
// ("open_app" or "open_send"). Every change goes through the hot-key service;
// the panel keeps no setting of its own. The settings page shows one per
// action while its global hot-key switch is on and calls refresh() when its
// own state changes.
class ShortcutConfigWidget : public QWidget {
    Q_OBJECT
public:
    ShortcutConfigWidget(QString actionId, QString title, QString description,
                         std::function<void()> onShortcutChanged = {}, QWidget *parent = nullptr);

    // Copies the service's global switch and the action's switch again and
    // redraws when either changed (the shortcut itself is not read again).
    void refresh();

    bool isEditing() const { return m_isEditing; }
    bool isSaving() const { return m_isSaving; }
    QString currentShortcut() const { return m_currentShortcut; }
    // The last error shown (also shown as a red snack bar when the host has
    // snack bars).
    QString lastError() const { return m_lastError; }

    QCheckBox *actionSwitch() const { return m_switch; }
    QLineEdit *shortcutField() const { return m_field; }
    QToolButton *editButton() const { return m_editButton; }
    QPushButton *suggestionsButton() const { return m_suggestionsButton; }
    QLabel *activeLine() const { return m_activeLine; }
    QLabel *unavailableLine() const { return m_unavailableLine; }
    QDialog *suggestionsDialog() const { return m_suggestions; }

    void startEditing();
    void cancelEditing();
    void showSuggestions();

    // Key capture; names keys "a".."z", "0".."9" and "f1".."f12", nothing
    // else.
    static QString getKeyString(int key);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool handleKeyPress(QKeyEvent *event);
    void onSwitchClicked(bool value);
    QCoro::Task<void> toggleEnabled(bool value);
    QCoro::Task<void> updateShortcut(QString text);
    void showError(const QString &message);
    void setSaving(bool saving);
    void redraw();
    bool serviceKindEnabled() const;

    GlobalShortcutService &m_service;
    QString m_actionId;
    std::function<void()> m_onShortcutChanged;

    bool m_isEnabled = false;
    bool m_isKindEnabled = false;
    QString m_currentShortcut;
    bool m_isEditing = false;
    bool m_isSaving = false;
    QString m_lastError;

    QCheckBox *m_switch = nullptr;
    ui::ProgressIndicator *m_busy = nullptr;
    QWidget *m_details = nullptr;
    QLineEdit *m_field = nullptr;
    QToolButton *m_editButton = nullptr;
    QPushButton *m_suggestionsButton = nullptr;
    QLabel *m_activeLine = nullptr;
    QLabel *m_unavailableLine = nullptr;
    QPointer<QDialog> m_suggestions;
};

} // namespace velmora::app
