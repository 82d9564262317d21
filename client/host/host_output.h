#pragma once

#include <QString>
#include <functional>

namespace velmora::host {

// Where the host's diagnostic lines go: one line each, ended by a line feed.
// The default writes UTF-8 to the standard output and flushes it, so the lines
// keep their order with anything else the process prints there.
using LinePrinter = std::function<void(const QString &line)>;

void printToStdout(const QString &line);
LinePrinter stdoutPrinter();

} // namespace velmora::host
