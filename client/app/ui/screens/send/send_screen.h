#pragma once

// The send page of the dashboard: a two-step wizard. Step 0 collects files
// (picked or dropped) and a text; step 1 shows the account's devices as a
// grid of tiles to choose the targets. Send uploads the files one after
// another under a progress modal and creates one transfer for all of them.

#include "app/services/device_service.h"
#include "app/services/upload_service.h"
#include "platform/core/clock.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QGraphicsOpacityEffect;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velmora::dialogs {
class ModalDialog;
}

namespace velmora::ui {
class AnimationController;
}

namespace velmora::app {

class DeviceGrid;
class MaterialIcon;
class DropZone;
class EmptyDropBox;
class SendNavBar;
class StepperHeader;
class UploadModalView;

// One chosen file: "name", "size" (display text), "type" (file kind) and
// the PickedFile. Each entry is an object of its own (removal is by identity).
struct SelectedFileEntry {
    QString name;
    QString size;
    QString type;
    PickedFile platformFile;
};
using SelectedFileEntryPtr = std::shared_ptr<const SelectedFileEntry>;

// One device of the account as the grid shows it, made from its
// DeviceRecord by makeDeviceEntry.
struct DeviceEntry {
    QString id;             // the row id: the send's target
    QString name;
    QString short_name;
    QString type;           // the platform's device-type label, translated
    QString icon;           // the chosen glyph, else the platform's
    QString platform;
    bool isOnline = false;
    bool isCurrent = false; // this computer: shown, never chosen
    QString device_id;      // the hardware id

    bool operator==(const DeviceEntry &) const = default;
};

class SendScreenState : public QWidget {
    Q_OBJECT
public:
    explicit SendScreenState(QWidget *parent = nullptr);
    ~SendScreenState() override;

    // ---- state
    const QList<SelectedFileEntryPtr> &selectedFiles() const { return m_selectedFiles; }
    const QList<DeviceEntry> &selectedRecipients() const { return m_selectedRecipients; }
    const QList<DeviceEntry> &availableDevices() const { return m_availableDevices; }
    std::optional<QString> currentDeviceId() const { return m_currentDeviceId; }
    QString messageText() const;
    int currentStep() const { return m_currentStep; }
    bool isSending() const { return m_isSending; }
    double uploadProgress() const { return m_uploadProgress; }
    double uploadSpeed() const { return m_uploadSpeed; }
    QString uploadStatusText() const { return m_uploadStatusText; }
    int currentFileNumber() const { return m_currentFileNumber; }
    int totalFileCount() const { return m_totalFileCount; }
    bool uploadComplete() const { return m_uploadComplete; }
    bool isDragging() const { return m_isDragging; }
    bool devicesLoaded() const { return m_devicesLoaded; }
    // Why the last read of the account's devices failed; the recipients
    // step then shows it with a retry instead of a grid.
    const std::optional<QString> &devicesError() const { return m_devicesError; }

    // ---- views
    QPlainTextEdit *messageController() const { return m_message; }
    QPushButton *mainButton() const { return m_mainButton; }
    QPushButton *backButton() const { return m_backButton; }
    DropZone *dropZone() const { return m_dropZone; }
    DeviceGrid *deviceGrid() const { return m_grid; }
    QToolButton *reloadDevicesButton() const { return m_reloadDevices; }
    StepperHeader *stepperHeader() const { return m_stepper; }
    // The page's entrance (800 ms, once): the column fades in and rises from
    // a tenth of its height; listed file rows follow, row i from
    // slideAnimation() x (i + 1) below its place.
    ui::AnimationController &animationController() const { return *m_entrance; }
    double fadeAnimation() const;
    double slideAnimation() const;
    // The empty drop box's scale: 0.8 to 1.0 and back, 2 s each way, ease
    // in and out, from the page's opening on.
    double pulseAnimation() const;
    ui::AnimationController &pulseController() const { return *m_pulse; }
    // The navigation row stands at the window's bottom edge (the step's
    // content reaches below it).
    bool navFloating() const;
    // The upload modal while it is open.
    dialogs::ModalDialog *uploadModal() const;
    UploadModalView *uploadModalView() const;

    // ---- operations
    bool canSend() const;
    bool canGoNext() const;
    void handleNextFromContent();
    void goBack();
    QCoro::Task<void> selectFiles();
    QCoro::Task<void> handleDesktopDroppedFiles(QStringList paths);
    void removeFile(const SelectedFileEntryPtr &entry);
    void setDragging(bool dragging);
    void toggleRecipient(const DeviceEntry &device);
    // The recipients step's reload (also when the step opens): the
    // account's devices read afresh; chosen devices that are still there
    // stay chosen.
    QCoro::Task<void> reloadDevices();
    QCoro::Task<void> handleSend();

    static SelectedFileEntryPtr makeEntry(const PickedFile &file);
    static DeviceEntry makeDeviceEntry(const DeviceRecord &record, const std::optional<QString> &currentDeviceId);
    static QString getDeviceIcon(const QString &platform);
    static QString getDeviceType(const QString &platform);
    static QString getFileIcon(const QString &kind);
    static QColor getFileColor(const QString &kind);
    static QColor getDeviceAccentFromId(const QString &id);
    // The confirmation's localisation key and its arguments.
    static std::pair<QString, QStringList> confirmationText(int files, int recipients, bool hasText);

    // The open-file dialog (injectable for tests); unset: UploadService::pickFiles.
    using FilePicker = std::function<QCoro::Task<std::optional<QList<PickedFile>>>()>;
    static void setFilePicker(FilePicker picker);
    // Answers the send's confirmation without a dialog (tests); unset: the dialog.
    static void setConfirmation(std::function<bool()> answer);
    // The clock of the page's animations and of the modal's closing
    // (2 s + 50 ms after success).
    static void setClock(velmora::Clock *clock);
    static velmora::Clock &clock();

    static constexpr int kMaxContentWidth = 860;
    // The navigation row's buttons (Back, Next / Send) stand this high.
    static constexpr int kNavButtonHeight = 44;
    static constexpr int kEntranceMs = 800;
    static constexpr int kPulseMs = 2000;
    static constexpr int kSuccessCloseMs = 2000;
    static constexpr int kCloseDelayMs = 50;

signals:
    void stateChanged();
    void sendFinished(bool success);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<void> loadCurrentDeviceId();
    QCoro::Task<void> loadDevices();
    QCoro::Task<bool> confirmSend(QString key, QStringList args);
    // Sets every theme colour and translated text of the page and draws its
    // file rows and device tiles anew from its state: at construction and
    // after each switch of theme or language (ui::followLook). Typed text,
    // chosen files and devices and the step stay.
    void applyLook();
    void rebuildFileCard();
    void rebuildRecipients();
    void updateNav();
    void updateStep();
    void updateTextHeight();
    void applyEntrance();
    void placeNav();
    void showUploadModal();
    void refreshModal();
    void closeModal();
    void resetSend();
    void clearAfterSend(bool textTransfer);
    void showFailure(const QString &text);

    QList<SelectedFileEntryPtr> m_selectedFiles;
    QList<DeviceEntry> m_selectedRecipients;
    QList<DeviceEntry> m_availableDevices;
    std::optional<QString> m_currentDeviceId;
    bool m_deviceIdDone = false;
    bool m_devicesLoaded = false;
    std::optional<QString> m_devicesError;
    quint64 m_devicesSeq = 0;
    int m_currentStep = 0;
    bool m_isSending = false;
    double m_uploadProgress = 0;
    QString m_uploadStatusText;
    int m_currentFileNumber = 0;
    int m_totalFileCount = 0;
    double m_uploadSpeed = 0;
    bool m_uploadComplete = false;
    bool m_closeModalRequested = false;
    bool m_isDragging = false;

    ui::AnimationController *m_entrance = nullptr;
    ui::AnimationController *m_pulse = nullptr;
    bool m_pulseRising = true;
    QPointer<EmptyDropBox> m_emptyBox;
    QGraphicsOpacityEffect *m_navFade = nullptr;
    QWidget *m_navSlot = nullptr;
    SendNavBar *m_navBar = nullptr;
    QGraphicsOpacityEffect *m_fade = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_column = nullptr;
    StepperHeader *m_stepper = nullptr;
    QWidget *m_step0 = nullptr;
    QWidget *m_step1 = nullptr;
    QWidget *m_fileCard = nullptr;
    DropZone *m_dropZone = nullptr;
    QPlainTextEdit *m_message = nullptr;
    DeviceGrid *m_grid = nullptr;
    QToolButton *m_reloadDevices = nullptr;
    QPushButton *m_devicesRetry = nullptr;
    std::array<QLabel *, 3> m_cardTitles{};
    std::array<MaterialIcon *, 3> m_cardIcons{};
    QWidget *m_devicesFailure = nullptr;
    QLabel *m_devicesFailureText = nullptr;
    QPushButton *m_backButton = nullptr;
    QPushButton *m_mainButton = nullptr;
    QPointer<dialogs::ModalDialog> m_modal;
    QPointer<UploadModalView> m_modalView;
};

// The page as the dashboard creates it.
class SendScreen : public QWidget {
    Q_OBJECT
public:
    explicit SendScreen(QWidget *parent = nullptr);
    SendScreenState *state() const { return m_state; }

private:
    SendScreenState *m_state;
};

} // namespace velmora::app
