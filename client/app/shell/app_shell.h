#pragma once

// What services must make happen on screen goes through here, so that no
// service needs a widget: opening a route on the application's navigator
// (or on the one that holds a given view), asking the user for files,
// bringing the window forward.
// Screens may call it as well.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace velmora::app {

class AppShell {
public:
    AppShell() = delete;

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
};

} // namespace velmora::app
