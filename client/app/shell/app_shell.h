#pragma once

// What services must make happen on screen goes through here, so that no
// service needs a widget: opening a route on the application's navigator
// (or on the one that holds a given view), asking the user for files,
// bringing the window forward, a snack bar, the update dialog.
// Screens may call it as well.
//
// AppShell is the seam between the two libraries: it lives in the services
// library and hands every call to the ShellSurface installed. The UI library
// installs its widget implementation when it is loaded (ui/shell/widget_shell),
// so every program and test that links App has it; a test puts a fake of its
// own in place with install() and restores the previous one afterwards.
// Without a surface nothing is shown: routes are not taken, file dialogs
// answer none, snack bars and the update dialog are dropped.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace velmora::app {

struct UpdateManifest;

// How a snack bar asked for by a service looks.
enum class ShellSnackKind { Plain, Success, Failure };

struct ShellSnackBar {
    QString text;   // shown as plain text
    ShellSnackKind kind = ShellSnackKind::Plain;
    int durationMs = 4000;
};

// What the shell does on screen; see AppShell for each call's contract.
class ShellSurface {
public:
    virtual ~ShellSurface() = default;

    virtual bool pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context) = 0;
    virtual QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters) = 0;
    virtual QCoro::Task<std::optional<QString>> pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory) = 0;
    virtual QCoro::Task<void> bringToFront() = 0;
    virtual bool isShown(QObject *context) = 0;
    virtual bool showSnackBar(QObject *context, const ShellSnackBar &bar) = 0;
    virtual QObject *showUpdateDialog(QObject *context, const UpdateManifest &manifest) = 0;
};

class AppShell {
public:
    AppShell() = delete;

    // Makes `surface` the one every call goes to (nullptr: none) and answers
    // the one installed before. The caller keeps ownership.
    static ShellSurface *install(ShellSurface *surface);
    static ShellSurface *surface();

    // Pushes `route` with `arguments` on `navigator` (a ui::Navigator) when
    // one is given and it takes the route; otherwise on the navigator that
    // holds `context` (a view still mounted in one). True when a navigator
    // took the route.
    static bool pushNamed(const QString &route, const QVariantMap &arguments, QObject *navigator, QObject *context);

    // The system's file dialog for opening one or more existing files: the
    // chosen paths, none when the user cancels. Throws velmora::Error "Failed
    // to pick files: ..." when the dialog cannot be shown. With
    // `nameFilters` ("Images (*.png *.jpg)") only the files they match show.
    static QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters = {});

    // The system's save dialog (any file name, all files shown) opened on
    // `initialDirectory` when given, with `suggestedName` chosen: the chosen
    // path, none when the user cancels.
    static QCoro::Task<std::optional<QString>> pickSaveFile(QString suggestedName, std::optional<QString> initialDirectory);

    // Shows the main window and gives it the focus; a missing window changes
    // nothing. Never throws.
    static QCoro::Task<void> bringToFront();

    // Whether `context` (a view) is shown on screen now.
    static bool isShown(QObject *context);

    // Shows `bar` on the snack bars of the window that holds `context`; false
    // when there are none.
    static bool showSnackBar(QObject *context, const ShellSnackBar &bar);

    // Opens the update dialog for `manifest` over the window of `context`
    // (not dismissible); answers the dialog, nullptr when none could open.
    static QObject *showUpdateDialog(QObject *context, const UpdateManifest &manifest);
};

} // namespace velmora::app
