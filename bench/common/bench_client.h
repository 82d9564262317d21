#pragma once

// What the client benches share (header only: they link App and the local
// backend, the other benches do not): test files, a local backend in a
// child process, and this computer as a device of the account.

#include "bench_backend.h"
#include "db/database.h"
#include "db/sql_values.h"
#include "server/server.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include <SQLiteCpp/Statement.h>

#include <functional>

namespace velmora::bench {

// Position-dependent bytes written in 1 MiB pieces; seed makes files differ.
inline bool generateFile(const QString &path, qint64 size, unsigned seed = 0)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < size; at += chunk.size()) {
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char(((at + i) * 2654435761u + seed) >> 13);
        if (f.write(chunk.constData(), std::min<qint64>(chunk.size(), size - at)) < 0)
            return false;
    }
    return true;
}

// The two files hold the same bytes, compared 1 MiB at a time.
inline bool sameBytes(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd())
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    return true;
}

// Deletes the object bodies a bench's own backend (data folder `dataDir`)
// stored so far, the bench's scratch data: the memory their page cache held
// is free again, and a long run never fills the disk.
inline void deleteStoredBodies(const QString &dataDir)
{
    QDirIterator it(dataDir + QStringLiteral("/storage/objects"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        QFile::remove(it.next());
}

// A backend in a child process (forked before anything of Qt starts); its
// hello is its URL and anonymous key.
inline bool startBackend(ChildServer &child, const std::string &dataDir, QString *url, QString *key)
{
    const auto backend = startBackendChild(child, "bench", dataDir, BackendKey::Anon);
    if (!backend)
        return false;
    *url = QString::fromStdString(backend->url);
    *key = QString::fromStdString(backend->key);
    return true;
}

// This computer as a device of the account, written straight into the
// child's database through the server's own connection setup (the schema's
// defaults call SQL functions the server defines per connection).
inline QString registerDevice(const QString &dataDir, const QString &userId, const QString &hardwareId)
{
    const QString row = QString::fromStdString(velmora::server::randomUuid());
    SQLite::Database db((dataDir + "/velmora.db").toStdString(), SQLite::OPEN_READWRITE);
    velmora::server::configureDatabase(db);
    SQLite::Statement ins(db, "INSERT INTO devices (id, user_id, device_id, name) VALUES (?, ?, ?, 'Bench')");
    ins.bind(1, row.toStdString());
    ins.bind(2, userId.toStdString());
    ins.bind(3, hardwareId.toStdString());
    ins.exec();
    return row;
}

// Runs `body` on the event loop of a QApplication made for it and answers
// its result (the process's exit status). Windows closing do not end it.
inline int runOnEventLoop(int &argc, char **argv, std::function<QCoro::Task<int>()> body)
{
    int rc = 1;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QTimer::singleShot(0, &app, [&] {
        auto task = [](std::function<QCoro::Task<int>()> run, int *out) -> QCoro::Task<void> {
            *out = co_await run();
            QCoreApplication::quit();
        }(body, &rc);
        Q_UNUSED(task);
    });
    app.exec();
    return rc;
}

inline QCoro::Task<QString> fixedId(QString id)
{
    co_return id;
}

} // namespace velmora::bench
