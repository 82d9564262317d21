#pragma once

// The crash-reporting set-up of the app: the options the client is started
// with and the before-send filter.

#include "platform/crash/crash_reporter.h"

#include <QJsonObject>

#include <exception>
#include <optional>

namespace velmora::app {

// Markers that describeException() puts on the exceptions the filter drops.
inline constexpr const char *kMarkerAuthRetryableFetch = "auth_retryable_fetch";
inline constexpr const char *kMarkerAuthApi = "auth_api";
inline constexpr const char *kMarkerSocket = "socket";
inline constexpr const char *kMarkerNullValue = "null_value";

// DSN from the build setting VELMORA_SENTRY_DSN (environment override),
// environment "production", traces sample rate 0.1, screenshot and view
// hierarchy attached, debug output off, release and dist unset, the filter
// and describer below.
crash::Options crashReportingOptions();

// Starts the process-wide crash-reporting client with crashReportingOptions().
// Answers whether reporting is on (false without a usable DSN).
bool initializeCrashReporting();

// Names the exceptions of the backend client by their own type names and
// marks the four kinds the filter drops: the authentication client's
// retryable transport failure, its API error answers, socket failures of the
// HTTP layer (no connection, or the connection broke), and null-value
// failures (crash::NullValueError, std::bad_optional_access).
void describeException(const std::exception &exception, crash::ExceptionDescription &description);

// Drops an event when its FIRST exception is one of:
//  - an authentication retryable fetch failure;
//  - an authentication API error;
//  - a socket failure of the network layer;
//  - a null-value failure whose message contains "Null check operator" and
//    whose stack trace has a frame of OTPVerificationWidgetState.sendOTP
//    (matched on the frame's function name; frames without one never match,
//    nor does an exception without a stack trace).
// Every other event, and every event without exceptions, is kept unchanged.
std::optional<QJsonObject> beforeSendFilter(const QJsonObject &event, const crash::Hint &hint);

// True when a frame's function name is the code-sending operation of the
// one-time-code entry, in any of the spellings a trace gives it
// ("OTPVerificationWidgetState.sendOTP", "velmora::app::OTPVerificationWidgetState::sendOTP()",
// "_OTPVerificationWidgetState.sendOTP").
bool isSendOtpFrame(const QString &function);

} // namespace velmora::app
