/*
 * Keeps one process-wide queue of entries, each already redacted and formatted, and appends them
 * to the diagnostic file in batches. writeLogToFileAsync stamps and queues an entry under the
 * mutex, then posts at most one pending flush to the event loop. flushExplanationLog swaps the
 * queue out under the lock and writes the entries outside it, through a file opened append-only.
 * Without an application object, each call flushes at once; the first call made with one also
 * hooks a final flush to aboutToQuit.
 */
#include "app/utils/explanation_log.h"

#include "platform/paths/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::app {

namespace {

struct LogQueue {
    // The entries are also taken by a flush from another thread (the
    // program's last words when its main thread is stuck).
    std::mutex mutex;
    QList<QByteArray> entries;
    // Set while a zero-delay flush is posted, so a burst of calls between event-loop turns posts a
    // single timer; each flush clears it.
    bool scheduled = false;
    bool hooked = false;
};

LogQueue &queue()
{
    static LogQueue q;
    return q;
}

qint64 nowMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    // Loops because write may accept fewer bytes than asked; an interrupted call is retried, and
    // any other error abandons the rest of the entry.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

} // namespace

QString explanationLogPath()
{
    const QString dir = paths::applicationSupportDir();
    if (dir.isEmpty())
        return {};
    return dir + QStringLiteral("/Explanation.txt");
}

QString formatExplanationEntry(qint64 epochMicros, const QString &message)
{
    qint64 seconds = epochMicros / 1000000;
    qint64 micros = epochMicros % 1000000;
    // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder:
    // -1 µs becomes seconds -1, micros 999999.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = std::time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(micros / 1000));
    QString time = QString::fromLatin1(stamp);
    // E.g. micros 123456 prints ".123" and then "456"; micros 123000 prints only ".123".
    if (micros % 1000 != 0)
        time += QStringLiteral("%1").arg(int(micros % 1000), 3, 10, QLatin1Char('0'));
    return QStringLiteral("\n[") + time + QStringLiteral("] ") + message + QStringLiteral("\n");
}

QString redactSecrets(const QString &message)
{
    // A JSON Web Token: three base64url parts, the first two starting with
    // the encoding of "{".
    static const QRegularExpression jwt(QStringLiteral(R"(eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)"));
    QString out = message;
    out.replace(jwt, QStringLiteral("[redacted]"));
    return out;
}

void flushExplanationLog()
{
    LogQueue &q = queue();
    QList<QByteArray> entries;
    {
        std::lock_guard lock(q.mutex);
        q.scheduled = false;
        entries = std::exchange(q.entries, {});
    }
    if (entries.isEmpty())
        return;
    const QString path = explanationLogPath();
    if (path.isEmpty())
        return;
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symbolic link at the path, and O_APPEND makes each write land at the
    // current end of the file.
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    // Tightens a file that already existed with group or other bits set; a file created by this
    // call gets mode 0600, less the umask.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0)
        ::fchmod(fd, 0600);
    for (const QByteArray &entry : entries) {
        // A failed write stops the batch; the entries after it are dropped, not queued again.
        if (!writeAll(fd, entry))
            break;
    }
    ::close(fd);
}

void writeLogToFileAsync(const QString &message)
{
    LogQueue &q = queue();
    QCoreApplication *app = QCoreApplication::instance();
    bool schedule = false;
    {
        std::lock_guard lock(q.mutex);
        q.entries.append(formatExplanationEntry(nowMicros(), redactSecrets(message)).toUtf8());
        // exchange returns the previous flag, so only the call that flips it from false posts a
        // timer.
        schedule = app && !std::exchange(q.scheduled, true);
    }
    if (!app) {
        flushExplanationLog();
        return;
    }
    if (!q.hooked) {
        q.hooked = true;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { flushExplanationLog(); });
    }
    if (schedule)
        QTimer::singleShot(0, app, [] { flushExplanationLog(); });
}

} // namespace velmora::app
