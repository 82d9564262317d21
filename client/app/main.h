#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Entry point of the app library, called by the host program with the process
// arguments unchanged (program path first). Installs the message handler that
// discards the app library's console output, switches the localisation
// layer's log off, starts crash reporting and runs initAndRunApp; completes
// once the UI tree (or the error application) is mounted.
QCoro::Task<void> main(QStringList arguments);

// The start-up sequence: localisation, the window, the tray, the hot keys,
// the launch-at-login diagnostic, the backend session, the notification
// service and finally the UI tree. A failure of a step it does not guard
// mounts the error application instead. Never throws.
QCoro::Task<void> initAndRunApp(QStringList arguments);

// The tray step of the sequence: the icon (from the asset, with the copy of
// TrayIconLoader as fallback), the tool tip "Velmora", the "show" and "exit"
// menu and the tray listener. Every failure inside it is swallowed; a menu
// that cannot be set means no listener.
void setUpTray();

// True when one argument equals "--minimized" exactly.
bool isMinimizedStart(const QStringList &arguments);

// What the sequence mounted last (VelmoraApp or the error application); null
// before that.
QWidget *mountedRoot();

// The message handler main() installs: messages logged from the app
// library's own sources (client/app) are dropped, everything else goes to the
// handler that was installed before.
void installDiscardingMessageHandler();
bool isAppLibrarySource(const char *file);

} // namespace velmora::app
