/*
 * Holds the process-wide engine and forwards the registration and dispatch of method-channel
 * handlers to the ChannelHandlers table, which keeps the handlers themselves.
 */
#include "platform/engine/engine.h"

namespace velmora::engine {

Engine &Engine::instance()
{
    // Never deleted, so the engine stays usable until the process ends.
    static Engine *engine = new Engine;
    return *engine;
}

void Engine::setMainWindow(QWidget *window)
{
    // Setting the same window again emits no mainWindowChanged.
    if (m_mainWindow == window)
        return;
    m_mainWindow = window;
    emit mainWindowChanged(window);
}

void Engine::setArguments(QStringList arguments)
{
    m_arguments = std::move(arguments);
}

void Engine::setMethodCallHandler(const QString &channel, MethodCallHandler handler)
{
    ChannelHandlers::set(channel, std::move(handler));
}

bool Engine::hasMethodCallHandler(const QString &channel) const
{
    return ChannelHandlers::contains(channel);
}

MethodResult Engine::dispatch(const QString &channel, const MethodCall &call) const
{
    return ChannelHandlers::dispatch(channel, call);
}

} // namespace velmora::engine
