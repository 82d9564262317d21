#pragma once

#include "platform/engine/method_channel.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace velmora::engine {

// The engine object: what the host hands the app library. It holds the main
// window, the process arguments (unchanged, program path first) and the
// registry of method-channel handlers. One per process, never destroyed.
class Engine : public QObject {
    Q_OBJECT

public:
    static Engine &instance();

    QWidget *mainWindow() const { return m_mainWindow.data(); }
    void setMainWindow(QWidget *window);

    const QStringList &arguments() const { return m_arguments; }
    void setArguments(QStringList arguments);

    // Installs the handler of a channel, replacing an earlier one; an empty
    // handler removes it, so later calls fail as "missing plugin".
    void setMethodCallHandler(const QString &channel, MethodCallHandler handler);
    bool hasMethodCallHandler(const QString &channel) const;

    // Hands one call to the channel's handler and gives back its answer.
    // Throws MissingPluginException when the channel has no handler.
    MethodResult dispatch(const QString &channel, const MethodCall &call) const;

signals:
    void mainWindowChanged(QWidget *window);

private:
    Engine() = default;

    QPointer<QWidget> m_mainWindow;
    QStringList m_arguments;
};

} // namespace velmora::engine
