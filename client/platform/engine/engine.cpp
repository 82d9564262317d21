#include "platform/engine/engine.h"

namespace velmora::engine {

Engine &Engine::instance()
{
    static Engine *engine = new Engine;
    return *engine;
}

void Engine::setMainWindow(QWidget *window)
{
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
    if (handler)
        m_handlers.insert(channel, std::move(handler));
    else
        m_handlers.remove(channel);
}

bool Engine::hasMethodCallHandler(const QString &channel) const
{
    return m_handlers.contains(channel);
}

MethodResult Engine::dispatch(const QString &channel, const MethodCall &call) const
{
    const auto it = m_handlers.constFind(channel);
    if (it == m_handlers.constEnd())
        throw MissingPluginException(channel, call.method);
    // A copy, so a handler may replace or remove itself while it runs.
    const MethodCallHandler handler = it.value();
    return handler(call);
}

} // namespace velmora::engine
