/*
 * Implements the method-channel layer. Handlers sit in one process-wide table keyed by channel
 * name, and MethodChannel::invokeMethod passes a call through that table and turns the handler's
 * MethodResult into either a value or an exception. A channel with no handler raises
 * MissingPluginException, a notImplemented answer raises NotImplementedException, and an error
 * answer raises PlatformException carrying its code, message and details.
 */
#include "platform/engine/method_channel.h"

#include <QHash>

namespace velmora::engine {

MethodResult MethodResult::success(QVariant value)
{
    MethodResult r;
    r.m_kind = Kind::Success;
    r.m_value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message, QVariant details)
{
    MethodResult r;
    r.m_kind = Kind::Error;
    r.m_code = std::move(code);
    r.m_message = std::move(message);
    // Details share m_value with a success value; errorDetails reads the same field, and m_kind
    // tells the two uses apart.
    r.m_value = std::move(details);
    return r;
}

MethodResult MethodResult::notImplemented()
{
    MethodResult r;
    r.m_kind = Kind::NotImplemented;
    return r;
}

ChannelCallException::ChannelCallException(QString message, QString channel, QString method)
    : velmora::Error(std::move(message))
    , m_channel(std::move(channel))
    , m_method(std::move(method))
{
}

MissingPluginException::MissingPluginException(const QString &channel, const QString &method)
    : ChannelCallException(QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel),
                           channel, method)
{
}

NotImplementedException::NotImplementedException(const QString &channel, const QString &method)
    : ChannelCallException(QStringLiteral("Method %1 is not implemented on channel %2").arg(method, channel),
                           channel, method)
{
}

// The base message is built from code and message: code "denied" with message "no access" gives
// "PlatformException(denied, no access)". The details are kept only in m_details.
PlatformException::PlatformException(QString code, const QString &message, QVariant details)
    : velmora::Error(QStringLiteral("PlatformException(%1, %2)").arg(code, message))
    , m_code(std::move(code))
    , m_details(std::move(details))
{
}

namespace {

QHash<QString, MethodCallHandler> &handlers()
{
    // Never freed, so the table is not destroyed while the process runs.
    static auto *table = new QHash<QString, MethodCallHandler>;
    return *table;
}

} // namespace

void ChannelHandlers::set(const QString &channel, MethodCallHandler handler)
{
    // An empty function removes the channel instead of being stored, so contains and dispatch then
    // treat the channel as having no handler.
    if (handler)
        handlers().insert(channel, std::move(handler));
    else
        handlers().remove(channel);
}

bool ChannelHandlers::contains(const QString &channel)
{
    return handlers().contains(channel);
}

MethodResult ChannelHandlers::dispatch(const QString &channel, const MethodCall &call)
{
    const auto it = handlers().constFind(channel);
    // A missing channel throws before any handler runs, and the exception names both the call's
    // method and the channel.
    if (it == handlers().constEnd())
        throw MissingPluginException(channel, call.method);
    // A copy, so a handler may replace or remove itself while it runs.
    const MethodCallHandler handler = it.value();
    return handler(call);
}

MethodChannel::MethodChannel(QString name)
    : m_name(std::move(name))
{
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    // Copy what the call needs: the channel object may go away while the
    // caller waits.
    const QString channel = m_name;
    const MethodResult result = ChannelHandlers::dispatch(channel, MethodCall{method, std::move(arguments)});
    switch (result.kind()) {
    case MethodResult::Kind::Success:
        co_return result.value();
    case MethodResult::Kind::NotImplemented:
        throw NotImplementedException(channel, method);
    case MethodResult::Kind::Error:
        break;
    }
    // Reached only for Kind::Error, since the switch breaks out for that kind while the other two
    // return or throw.
    throw PlatformException(result.errorCode(), result.errorMessage(), result.errorDetails());
}

} // namespace velmora::engine
