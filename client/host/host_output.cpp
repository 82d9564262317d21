/*
 * Writes each diagnostic line as UTF-8 with a line feed to standard output, flushing after every
 * line.
 */
#include "host_output.h"

#include <cstdio>

namespace velmora::host {

void printToStdout(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

LinePrinter stdoutPrinter()
{
    return &printToStdout;
}

} // namespace velmora::host
