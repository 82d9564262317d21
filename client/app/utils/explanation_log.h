#pragma once

// The diagnostic log `Explanation.txt` in the application-support folder.
//
//   writeLogToFileAsync(QStringLiteral("LOGIN ATTEMPT STARTED - Email: ") + email);
//
// Each entry is a line feed, "[" + the local time + "] ", the message and a
// line feed. The file is appended to, never rotated; it is created owner-only
// (0600) and kept so. Nothing that signs in (passwords, tokens, codes) may be
// handed to it; as a last guard, anything shaped like a signed token is
// replaced by "[redacted]".

#include <QString>
#include <QtGlobal>

namespace velmora::app {

// Queues one entry, stamped with the time of the call, and returns at once.
// The queue is written on the next turn of the event loop, each entry as one
// append of its whole text. Write failures are dropped without a trace.
void writeLogToFileAsync(const QString &message);

// Writes every queued entry now (also run at the end of the application).
// Safe from any thread.
void flushExplanationLog();

// The log file: "<application-support folder>/Explanation.txt"; empty when
// there is no such folder.
QString explanationLogPath();

// One entry for a time given in microseconds since the epoch, formatted in
// the local zone: "\n[2026-12-14T10:41:52.123] message\n", with three more
// digits of microseconds only when they are not zero.
QString formatExplanationEntry(qint64 epochMicros, const QString &message);

// The message with every signed-token-shaped text replaced by "[redacted]".
QString redactSecrets(const QString &message);

} // namespace velmora::app
