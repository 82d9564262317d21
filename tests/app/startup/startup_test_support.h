#pragma once

// Shared by the start-up tests: counts the crash reports the sequence makes,
// through the crash-reporting client's own before-send hook (each event is
// dropped there, so nothing leaves the process).

#include "platform/crash/crash_reporter.h"

#include <QStringList>

namespace velmora::testing {

struct CrashReports {
    QStringList messages;

    void install()
    {
        crash::Options options;
        options.dsn = QStringLiteral("http://publickey@127.0.0.1:9/1");
        options.beforeSend = [this](const QJsonObject &, const crash::Hint &hint) -> std::optional<QJsonObject> {
            messages << (hint.exception ? QString::fromUtf8(hint.exception->what()) : QStringLiteral("<none>"));
            return std::nullopt;
        };
        crash::CrashReporter::instance().initialize(options);
    }
};

} // namespace velmora::testing
