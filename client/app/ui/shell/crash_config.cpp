/*
 * Sets up and feeds the crash-reporting client. crashReportingOptions() fills the options, and
 * initializeCrashReporting() starts the shared reporter with them. The reporter hands each
 * captured exception to describeException(), which sets a type name and, for the dropped kinds, a
 * marker string. beforeSendFilter() later reads that marker, or the raw type name, from the first
 * exception of the serialized event and decides whether the event is sent. isSendOtpFrame() serves
 * the filter's null-value case.
 */
#include "app/ui/shell/crash_config.h"

#include "app/build_settings.h"
#include "app/utils/signin_errors.h"
#include "platform/crash/null_value_error.h"

#include <QJsonArray>

#include <optional>

namespace velmora::app {

crash::Options crashReportingOptions()
{
    crash::Options options;
    options.dsn = BuildSettings::sentryDsn();
    options.environment = QStringLiteral("production");
    options.tracesSampleRate = 0.1;
    options.attachScreenshot = true;
    options.attachViewHierarchy = true;
    options.debug = false;
    options.beforeSend = beforeSendFilter;
    options.describeException = describeException;
    return options;
}

bool initializeCrashReporting()
{
    return crash::CrashReporter::instance().initialize(crashReportingOptions());
}

void describeException(const std::exception &exception, crash::ExceptionDescription &description)
{
    // An authentication failure takes precedence and returns early, so it never also gets the
    // socket or null-value marker. A retryable fetch failure wins over the API-error flag.
    if (const std::optional<AuthFailure> auth = authFailure(exception)) {
        description.type = auth->typeName;
        if (auth->retryableFetch)
            description.marker = QString::fromLatin1(kMarkerAuthRetryableFetch);
        else if (auth->apiError)
            description.marker = QString::fromLatin1(kMarkerAuthApi);
        return;
    }
    bool http = false;
    if (isSocketFailure(exception, &http))
        description.marker = QString::fromLatin1(kMarkerSocket);
    // An HTTP-flagged failure stops here, so it can never be given the null-value marker.
    if (http)
        return;
    if (dynamic_cast<const crash::NullValueError *>(&exception) || dynamic_cast<const std::bad_optional_access *>(&exception))
        description.marker = QString::fromLatin1(kMarkerNullValue);
}

bool isSendOtpFrame(const QString &function)
{
    // Example: "velmora::app::OTPVerificationWidgetState::sendOTP()" is cut at "(", has "::"
    // turned into ".", and splits into [velmora, app, OTPVerificationWidgetState, sendOTP]. The
    // owner is then the second-to-last part.
    QString name = function.trimmed();
    const qsizetype paren = name.indexOf(QLatin1Char('('));
    if (paren >= 0)
        name.truncate(paren);
    name.replace(QStringLiteral("::"), QStringLiteral("."));
    QStringList parts = name.trimmed().split(QLatin1Char('.'));
    // A bare "sendOTP" splits into one part and is rejected, because the owner must be present.
    if (parts.size() < 2 || parts.last() != QLatin1String("sendOTP"))
        return false;
    QString owner = parts.at(parts.size() - 2);
    // Leading underscores are stripped, so "_OTPVerificationWidgetState" and
    // "__OTPVerificationWidgetState" match like the plain name.
    while (owner.startsWith(QLatin1Char('_')))
        owner.remove(0, 1);
    return owner == QLatin1String("OTPVerificationWidgetState");
}

std::optional<QJsonObject> beforeSendFilter(const QJsonObject &event, const crash::Hint &)
{
    // Only values[0] is inspected. An event without "exception.values" passes through untouched.
    const QJsonArray values = event.value(QStringLiteral("exception")).toObject().value(QStringLiteral("values")).toArray();
    if (values.isEmpty())
        return event;
    const QJsonObject first = values.at(0).toObject();
    const QString type = first.value(QStringLiteral("type")).toString();
    const QString marker = first.value(QStringLiteral("mechanism")).toObject()
                               .value(QStringLiteral("data")).toObject()
                               .value(QStringLiteral("marker")).toString();

    // The type names also match when no marker was set, for example for events that
    // describeException() never saw.
    if (marker == QLatin1String(kMarkerAuthRetryableFetch) || type == QLatin1String("AuthRetryableFetchError"))
        return std::nullopt;
    if (marker == QLatin1String(kMarkerAuthApi) || type == QLatin1String("AuthApiError"))
        return std::nullopt;
    if (marker == QLatin1String(kMarkerSocket))
        return std::nullopt;
    // Both conditions must hold: the null-value marker and the message text. Then any single frame
    // in the trace that names sendOTP is enough to drop the event.
    if (marker == QLatin1String(kMarkerNullValue)
        && first.value(QStringLiteral("value")).toString().contains(QLatin1String("Null check operator"))) {
        const QJsonArray frames = first.value(QStringLiteral("stacktrace")).toObject().value(QStringLiteral("frames")).toArray();
        for (const QJsonValue &frame : frames) {
            if (isSendOtpFrame(frame.toObject().value(QStringLiteral("function")).toString()))
                return std::nullopt;
        }
    }
    return event;
}

} // namespace velmora::app
