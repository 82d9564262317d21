#pragma once

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace velmora::window {

// Options applied to the main window when it is ready to show. Options left
// unset keep the window's defaults.
struct WindowOptions {
    std::optional<QSize> size;
    bool center = false;
    std::optional<QColor> backgroundColor;
    std::optional<QString> title;
};

// Receives the main window's events. Each handler runs as a coroutine of its
// own, started when the event arrives; nothing waits for it.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    // The user asked to close the window while close prevention is on.
    virtual QCoro::Task<void> onWindowClose() { co_return; }
    // The window became the active window.
    virtual QCoro::Task<void> onWindowFocus() { co_return; }
};

// The window manager layer over the main window that the host handed to the
// engine (engine::Engine::mainWindow). One per process, never destroyed.
// Operations on a missing main window throw velmora::Error.
class WindowManager : public QObject {
    Q_OBJECT

public:
    static WindowManager &instance();

    // Checks that a main window exists and starts watching its events.
    QCoro::Task<void> ensureInitialized();

    // Once the event loop runs (the window is ready to show): applies the
    // options, then runs the callback and waits for it. The returned task
    // completes after the callback; callers may leave it running.
    QCoro::Task<void> waitUntilReadyToShow(WindowOptions options,
                                           std::function<QCoro::Task<void>()> callback = {});

    // Applies the options at once.
    void applyOptions(const WindowOptions &options);

    QCoro::Task<void> show();
    QCoro::Task<void> hide();
    QCoro::Task<void> focus();
    QCoro::Task<void> restore();
    bool isMinimized() const;
    bool isVisible() const;

    // While on, closing the window only tells the listeners (onWindowClose);
    // the window stays.
    QCoro::Task<void> setPreventClose(bool prevent);
    bool isPreventClose() const { return m_preventClose; }

    void addListener(WindowListener *listener);
    void removeListener(WindowListener *listener);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    WindowManager() = default;
    QWidget *requireWindow() const;
    void watch(QWidget *window);
    // Once the window manager has framed the shown window: the frame, title
    // bar included, is brought inside the screen's available area.
    void fitFrameIntoScreen();

    QPointer<QWidget> m_watched;
    // Set by a size option: the frame is fitted once it is known.
    bool m_fitFramePending = false;
    bool m_preventClose = false;
    QList<WindowListener *> m_listeners;
};

} // namespace velmora::window
