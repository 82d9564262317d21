#pragma once

#include "platform/core/error.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <qcoro/qcorotask.h>

namespace velmora::engine {

// One call on a method channel: the method name and its arguments.
struct MethodCall {
    QString method;
    QVariant arguments;
};

// What a handler answers: a value, an error, or "not implemented".
class MethodResult {
public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message = {}, QVariant details = {});
    static MethodResult notImplemented();

    Kind kind() const { return m_kind; }
    const QVariant &value() const { return m_value; }
    const QString &errorCode() const { return m_code; }
    const QString &errorMessage() const { return m_message; }
    const QVariant &errorDetails() const { return m_value; }

private:
    Kind m_kind = Kind::Success;
    QVariant m_value;
    QString m_code;
    QString m_message;
};

// The handler of a channel: answers each call once, before it returns.
using MethodCallHandler = std::function<MethodResult(const MethodCall &)>;

// A call that found no answer on its channel: the base of the two kinds below.
class ChannelCallException : public velmora::Error {
public:
    ChannelCallException(QString message, QString channel, QString method);
    const QString &channel() const { return m_channel; }
    const QString &method() const { return m_method; }

private:
    QString m_channel;
    QString m_method;
};

// A call on a channel that has no handler.
class MissingPluginException : public ChannelCallException {
public:
    MissingPluginException(const QString &channel, const QString &method);
};

// The handler does not know the method.
class NotImplementedException : public ChannelCallException {
public:
    NotImplementedException(const QString &channel, const QString &method);
};

// The handler answered with an error.
class PlatformException : public velmora::Error {
public:
    PlatformException(QString code, const QString &message, QVariant details);
    const QString &code() const { return m_code; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QVariant m_details;
};

// The process-wide table of channel handlers. It holds no window and needs
// no widgets, so code that only calls channels links without them; the
// engine object fills it (Engine::setMethodCallHandler).
class ChannelHandlers {
public:
    ChannelHandlers() = delete;

    // Installs the handler of a channel, replacing an earlier one; an empty
    // handler removes it.
    static void set(const QString &channel, MethodCallHandler handler);
    static bool contains(const QString &channel);
    // Hands one call to the channel's handler and gives back its answer.
    // Throws MissingPluginException when the channel has no handler.
    static MethodResult dispatch(const QString &channel, const MethodCall &call);
};

// A named channel to the host. Calls go to the handler that the host
// registered under the same name with Engine::setMethodCallHandler.
class MethodChannel {
public:
    explicit MethodChannel(QString name);

    const QString &name() const { return m_name; }

    // Answers the handler's value. Throws MissingPluginException when no
    // handler is registered for this channel, NotImplementedException when the
    // handler does not know the method, PlatformException for an error answer.
    QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

private:
    QString m_name;
};

} // namespace velmora::engine
