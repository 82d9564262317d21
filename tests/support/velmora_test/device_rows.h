/*
 * Reads the columns that `devices` actually has, keeps those it has a value for, and binds those
 * values in the schema's column order, all while holding the server's database lock.
 */
#pragma once

// A `devices` row written straight into the in-process backend's database,
// with the columns that its schema has (others are left to their defaults).

#include "server/server.h"

#include <SQLiteCpp/Statement.h>

#include <map>
#include <string>
#include <vector>

namespace velmora::test_support {

inline void insertDeviceRow(velmora::server::Server &server, const std::string &id, const std::string &userId,
                            const std::string &hardwareId, const std::string &name)
{
    // short_name is the first three characters of name, e.g. "Laptop" gives "Lap"; a shorter name
    // is used whole.
    const std::map<std::string, std::string> values = {
        {"id", id}, {"user_id", userId}, {"device_id", hardwareId}, {"name", name},
        {"short_name", name.substr(0, 3)}, {"icon", "laptop"}, {"color", "ff2196f3"}, {"platform", "linux"},
        {"device_fingerprint", "linux_" + hardwareId}, {"device_model", "Unknown"}, {"device_brand", "Unknown"},
        {"device_name", name}, {"system_version", "Unknown"},
        {"created_at", "2026-01-01T00:00:00.000000+00:00"}, {"updated_at", "2026-01-01T00:00:00.000000+00:00"}};
    // The lock covers both the schema read and the insert.
    auto lock = server.lockDatabase();
    auto &db = server.database();
    std::vector<std::string> columns;
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info('devices')");
    while (info.executeStep())
        if (values.count(info.getColumn(0).getString()))
            columns.push_back(info.getColumn(0).getString());
    std::string names, marks;
    // For columns id and user_id this builds "id, user_id" and "?, ?".
    for (const auto &c : columns) {
        names += (names.empty() ? "" : ", ") + c;
        marks += marks.empty() ? "?" : ", ?";
    }
    SQLite::Statement ins(db, "INSERT INTO devices (" + names + ") VALUES (" + marks + ")");
    // SQLite numbers placeholders from 1, so the value of columns[i] goes to i + 1.
    for (std::size_t i = 0; i < columns.size(); ++i)
        ins.bind(int(i + 1), values.at(columns[i]));
    ins.exec();
}

} // namespace velmora::test_support
