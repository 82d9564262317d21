#pragma once

#include "host_output.h"

#include <QIcon>
#include <QMainWindow>
#include <QSize>
#include <QStringList>

namespace velmora::host {

// The host program's one window. The app library mounts its views into it and
// drives size, title, showing, hiding and closing through the window manager
// layer (client/platform/window).
//
// Hidden start: with the exact switch "--minimized" among the process
// arguments the window is never mapped by the host; it stays off screen until
// the app library or makeKeyAndOrderFront shows it. (Nothing transparent is
// ever put on screen.)
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Reads `arguments` (program path first) for the hidden-start switch.
    explicit MainWindow(QStringList arguments, LinePrinter print = stdoutPrinter(), QWidget *parent = nullptr);

    // True when one argument equals "--minimized" exactly; fixed at creation.
    bool shouldSuppressShow() const { return m_shouldSuppressShow; }

    // The set-up once the window exists: hands the window and the process
    // arguments (unchanged) to the engine, prints the icon diagnostic report,
    // sets the window icon and schedules forceShowIcon 100 ms later.
    void awakeFromNib();

    // Shows the window (restoring it from minimised), raises and activates it.
    void makeKeyAndOrderFront();

    static bool hasMinimizedSwitch(const QStringList &arguments);

    // The smallest size the window can be given: every screen of the way in
    // keeps its form, buttons and messages reachable at this size (smaller,
    // fields and buttons would be cut or squeezed below their text).
    static constexpr QSize kMinimumSize{640, 560};

    // The resource the window's icon comes from.
    static QString iconResourcePath();
    // The resource folder the report lists.
    static QString iconResourceFolder();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void forceShowIcon();
    void setIcon(QIcon icon);
    // The window's icon, also while it waits for the window to be shown.
    QIcon currentIcon() const { return m_iconOnShow.isNull() ? windowIcon() : m_iconOnShow; }
    void printIconReport();
    bool applyIcon(const QString &indent);
    void line(const QString &text) const { m_print(text); }

    QStringList m_arguments;
    LinePrinter m_print;
    bool m_shouldSuppressShow = false;
    // The icon set before the window had one on screen; it goes to the
    // window once the window is shown (see setIcon).
    QIcon m_iconOnShow;
};

} // namespace velmora::host
