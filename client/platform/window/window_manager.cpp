#include "platform/window/window_manager.h"

#include <algorithm>

#include "platform/core/error.h"
#include "platform/engine/engine.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <qcoro/qcorotimer.h>

namespace velmora::window {

WindowManager &WindowManager::instance()
{
    static WindowManager *manager = new WindowManager;
    return *manager;
}

QWidget *WindowManager::requireWindow() const
{
    QWidget *window = engine::Engine::instance().mainWindow();
    if (!window)
        throw velmora::Error(QStringLiteral("Main window not available"));
    return window;
}

void WindowManager::watch(QWidget *window)
{
    if (m_watched == window)
        return;
    if (m_watched)
        m_watched->removeEventFilter(this);
    m_watched = window;
    window->installEventFilter(this);
}

QCoro::Task<void> WindowManager::ensureInitialized()
{
    watch(requireWindow());
    co_return;
}

QCoro::Task<void> WindowManager::waitUntilReadyToShow(WindowOptions options,
                                                      std::function<QCoro::Task<void>()> callback)
{
    // Ready to show = the event loop has taken over after start-up.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
    applyOptions(options);
    if (callback)
        co_await callback();
}

void WindowManager::applyOptions(const WindowOptions &options)
{
    QWidget *window = requireWindow();
    watch(window);
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (options.size) {
        QSize size = *options.size;
        // The window fits the screen's available area (panels excluded),
        // frame included as far as it is known yet.
        if (screen) {
            const QRect frame = window->frameGeometry();
            const QRect client = window->geometry();
            const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                                   frame.bottom() - client.bottom());
            size = size.boundedTo(screen->availableGeometry().size().shrunkBy(margins));
        }
        window->resize(size);
        // Before the window is first shown no frame is known: the window
        // manager adds it (a title bar's height and more) when it maps the
        // window, and then the whole is fitted again.
        m_fitFramePending = true;
        fitFrameIntoScreen();
    }
    if (options.backgroundColor) {
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, *options.backgroundColor);
        window->setPalette(palette);
        window->setAutoFillBackground(true);
    }
    if (options.title)
        window->setWindowTitle(*options.title);
    if (options.center && screen) {
        const QRect available = screen->availableGeometry();
        QRect frame = window->frameGeometry();
        // Before the window was first shown its frame is its client area.
        frame.setSize(frame.size().expandedTo(window->size()));
        frame.moveCenter(available.center());
        // A window larger than the area (its minimum size) keeps its top
        // left corner, and with it the title bar, on the screen.
        frame.moveTopLeft(QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
        window->move(frame.topLeft());
    }
}

QCoro::Task<void> WindowManager::show()
{
    QWidget *window = requireWindow();
    watch(window);
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    co_return;
}

QCoro::Task<void> WindowManager::hide()
{
    requireWindow()->hide();
    co_return;
}

QCoro::Task<void> WindowManager::focus()
{
    QWidget *window = requireWindow();
    window->raise();
    window->activateWindow();
    co_return;
}

QCoro::Task<void> WindowManager::restore()
{
    QWidget *window = requireWindow();
    window->setWindowState(window->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    window->show();
    co_return;
}

bool WindowManager::isMinimized() const
{
    return requireWindow()->isMinimized();
}

bool WindowManager::isVisible() const
{
    return requireWindow()->isVisible();
}

QCoro::Task<void> WindowManager::setPreventClose(bool prevent)
{
    watch(requireWindow());
    m_preventClose = prevent;
    co_return;
}

void WindowManager::addListener(WindowListener *listener)
{
    if (listener && !m_listeners.contains(listener))
        m_listeners.append(listener);
}

void WindowManager::removeListener(WindowListener *listener)
{
    m_listeners.removeAll(listener);
}

void WindowManager::fitFrameIntoScreen()
{
    QWidget *window = m_watched;
    if (!m_fitFramePending || !window || !window->isVisible())
        return;
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    if (frame == client)
        return;   // not framed (yet)
    m_fitFramePending = false;
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    const QSize size = client.size().boundedTo(available.size().shrunkBy(margins)).expandedTo(window->minimumSize());
    if (size != client.size())
        window->resize(size);
    // The frame inside the area; one larger than the area (the minimum size)
    // keeps its top left corner, and with it the title bar, on the screen.
    const QSize outer = size.grownBy(margins);
    const int x = std::max(available.left(), std::min(frame.left(), available.left() + available.width() - outer.width()));
    const int y = std::max(available.top(), std::min(frame.top(), available.top() + available.height() - outer.height()));
    if (QPoint(x, y) != frame.topLeft())
        window->move(x, y);
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_watched)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
        if (m_fitFramePending) {
            // After the event is handled, when the window's frame is up to date.
            QTimer::singleShot(0, this, [this] { fitFrameIntoScreen(); });
        }
        break;
    case QEvent::Close:
        if (m_preventClose) {
            event->ignore();
            for (WindowListener *listener : QList(m_listeners))
                listener->onWindowClose();
            return true;
        }
        break;
    case QEvent::WindowActivate:
        for (WindowListener *listener : QList(m_listeners))
            listener->onWindowFocus();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::window
