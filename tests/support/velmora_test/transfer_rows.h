#pragma once

// What tests of sending read and write around the in-process backend: a
// `devices` row with a chosen platform, files on disk (plain, or sparse with
// a few marks inside), a byte-for-byte file comparison, and query results as
// rows of text ("<null>" for NULL); SendingTestData holds the server and the
// folder of one test for all of them.

#include "db/sql_values.h"
#include "server/server.h"

#include <SQLiteCpp/Statement.h>

#include <QFile>
#include <QByteArray>
#include <QString>

#include <map>
#include <string>
#include <vector>

namespace velmora::test_support {

// Inserts a device of `userId` and answers its row id.
inline QString addDeviceRow(velmora::server::Server &server, const QString &userId, const QString &hardwareId,
                            const QString &name, const QString &platform, const QString &createdAt)
{
    const QString id = QString::fromStdString(velmora::server::randomUuid());
    auto lock = server.lockDatabase();
    SQLite::Statement ins(server.database(),
                          "INSERT INTO devices (id, user_id, device_id, name, short_name, platform, is_online, created_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, 1, ?)");
    int i = 0;
    for (const QString &value : {id, userId, hardwareId, name, name.left(2).toLower(), platform, createdAt})
        ins.bind(++i, value.toStdString());
    ins.exec();
    return id;
}

// Writes `bytes` to `path` (fatal when it cannot).
inline QString writeTestFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// A sparse file of exactly `size` bytes with a mark at each offset given
// (each mark fits inside the file).
inline QString writeSparseTestFile(const QString &path, qint64 size, std::initializer_list<qint64> marks)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(size))
        qFatal("cannot make %s", qPrintable(path));
    for (qint64 at : marks) {
        const QByteArray mark = QByteArray("mark") + QByteArray::number(at);
        f.seek(std::min(at, size - mark.size()));
        f.write(mark);
    }
    return path;
}

inline bool sameFileContents(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd())
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    return true;
}

// The rows of a query with at most one text parameter.
inline std::vector<std::map<std::string, std::string>> queryRows(velmora::server::Server &server, const std::string &sql,
                                                                 const std::string &bind = {})
{
    auto lock = server.lockDatabase();
    SQLite::Statement st(server.database(), sql);
    if (!bind.empty())
        st.bind(1, bind);
    std::vector<std::map<std::string, std::string>> out;
    while (st.executeStep()) {
        std::map<std::string, std::string> row;
        for (int i = 0; i < st.getColumnCount(); ++i)
            row[st.getColumnName(i)] = st.getColumn(i).isNull() ? "<null>" : st.getColumn(i).getString();
        out.push_back(row);
    }
    return out;
}

// The rows and files one sending test works with: rows of `server`, files
// in `folder`.
struct SendingTestData {
    velmora::server::Server &server;
    QString folder;

    QString addDevice(const QString &userId, const QString &hardwareId, const QString &name, const QString &platform,
                      const QString &createdAt) const
    {
        return addDeviceRow(server, userId, hardwareId, name, platform, createdAt);
    }
    QString writeFile(const QString &name, const QByteArray &bytes) const { return writeTestFile(folder + u'/' + name, bytes); }
    QString writeSparse(const QString &name, qint64 size, std::initializer_list<qint64> marks) const
    {
        return writeSparseTestFile(folder + u'/' + name, size, marks);
    }
    std::vector<std::map<std::string, std::string>> rows(const std::string &sql, const std::string &bind = {}) const
    {
        return queryRows(server, sql, bind);
    }
    int transferCount() const { return int(rows("SELECT id FROM transfers").size()); }
};

} // namespace velmora::test_support
