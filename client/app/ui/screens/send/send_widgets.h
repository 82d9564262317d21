#pragma once

// The drawn parts of the send page: the stepper header, the drop zone and
// its empty box, a file row, a device tile with its grid, and the upload
// modal's view.

#include "app/ui/screens/send/send_screen.h"
#include "platform/dialogs/dialog_frame.h"

#include <QColor>
#include <QStringList>
#include <QWidget>

#include <functional>


namespace velmora::ui {
class Tween;
}

namespace velmora::app {

class MaterialIcon;

class StepperHeader : public QWidget {
    Q_OBJECT
public:
    explicit StepperHeader(QWidget *parent = nullptr);
    void setStep(int step);
    int step() const { return m_step; }
    // "done", "current" or "pending" for marker i.
    QString markerState(int i) const;
    QSize sizeHint() const override { return {400, 92}; }
    // How far marker i has grown to the current marker's size (0 to 1,
    // over 240 ms) and how far the connector has taken the done colour (0 to
    // 1, over 420 ms).
    double markerGrowth(int i) const;
    double connectorFill() const;

    static constexpr int kMarkerMs = 240;
    static constexpr int kConnectorMs = 420;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_step = 0;
    ui::Tween *m_grow[2];
    ui::Tween *m_fill;
};

// The region that takes dropped files. Qt delivers no leave before a drop,
// so the zone makes its own: leave, then the drop.
class DropZone : public QWidget {
    Q_OBJECT
public:
    explicit DropZone(QWidget *parent = nullptr);
    void setDragging(bool dragging);
    bool isDragging() const { return m_dragging; }
    // The outline's strength: follows isDragging() over 200 ms.
    double outline() const;

    static constexpr int kOutlineMs = 200;

signals:
    void dragEntered();
    void dragLeft();
    void filesDropped(const QStringList &paths);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_dragging = false;
    ui::Tween *m_outline;
};

// The empty state: a box that opens the file dialog when clicked. Its
// content is drawn at the page's pulse (setScale); the box itself keeps its
// height: 140, or 100 in the narrow form.
class EmptyDropBox : public QWidget {
    Q_OBJECT
public:
    EmptyDropBox(bool compact, QWidget *parent = nullptr);
    double scale() const { return m_scale; }
    void setScale(double scale);
    void setCompact(bool compact);

    static constexpr int kHeight = 140;
    static constexpr int kCompactHeight = 100;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double m_scale = 1.0;
};

class FileRow : public QWidget {
    Q_OBJECT
public:
    FileRow(SelectedFileEntryPtr entry, QWidget *parent = nullptr);
    const SelectedFileEntryPtr &entry() const { return m_entry; }
    QString iconName() const;
    QColor kindColor() const;

signals:
    void removeRequested(const SelectedFileEntryPtr &entry);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SelectedFileEntryPtr m_entry;
};

class DeviceTile : public QWidget {
    Q_OBJECT
public:
    DeviceTile(DeviceEntry device, bool chosen, QWidget *parent = nullptr);
    const DeviceEntry &device() const { return m_device; }
    bool isCurrent() const;
    bool isChosen() const { return m_chosen; }
    void setChosen(bool chosen);
    // How far the tile shows its chosen look: follows isChosen() over 200 ms.
    double chosenLook() const;
    QColor accent() const;

    static constexpr int kLookMs = 200;

signals:
    void tapped(const DeviceEntry &device);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    DeviceEntry m_device;
    bool m_chosen;
    ui::Tween *m_look;
};

// Tiles row by row: two columns from 600 logical pixels of width, else one;
// width-to-height 3.6 with two columns and 4.5 with one.
class DeviceGrid : public QWidget {
    Q_OBJECT
public:
    explicit DeviceGrid(QWidget *parent = nullptr);
    void setTiles(const QList<DeviceTile *> &tiles);
    QList<DeviceTile *> tiles() const { return m_tiles; }
    int columns() const { return columnsFor(width()); }
    static int columnsFor(int width) { return width >= 600 ? 2 : 1; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return {600, heightForWidth(600)}; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    QList<DeviceTile *> m_tiles;
};

// What the upload modal shows, taken from the send page at each redraw.
struct UploadModalSnapshot {
    double progress = 0;
    double speed = 0;
    bool complete = false;
    QString statusText;
    int currentFileNumber = 0;
    int totalFileCount = 0;
    int targetCount = 0;
    QStringList fileNames;
};

// The upload modal in the program's dialog frame: the header says what
// runs (or that it is done), the body holds the ring, the status lines and
// the list of the send's files.
class UploadModalView : public dialogs::DialogFrame {
    Q_OBJECT
public:
    explicit UploadModalView(QWidget *parent = nullptr);
    void refresh(const UploadModalSnapshot &snapshot);
    const UploadModalSnapshot &snapshot() const { return m_snapshot; }
    // The transfer is created: the modal says so everywhere (ring, title,
    // every file done, no status line of a running upload).
    bool isSuccessView() const { return m_snapshot.complete; }
    // The texts the modal shows now (speed, percentage, file k of n, ...).
    QStringList shownTexts() const;

private:
    UploadModalSnapshot m_snapshot;
    class Ring;
    Ring *m_ring = nullptr;
    bool m_shownFinished = false;
    // Whether a snapshot was shown yet (a switch of look draws it again).
    bool m_refreshed = false;
    // The frame of the file list and the rows, in the theme now shown.
    void applyLook();
    QLabel *m_status = nullptr;
    QLabel *m_fileOf = nullptr;
    QWidget *m_filesBox = nullptr;
    QVBoxLayout *m_filesList = nullptr;
    QLabel *m_filesHeader = nullptr;
    // The file rows are built for these names and current file, and only
    // rebuilt when either changes; a progress report updates the badge.
    QStringList m_rowNames;
    int m_rowCurrent = -1;
    QLabel *m_badge = nullptr;
};

} // namespace velmora::app
