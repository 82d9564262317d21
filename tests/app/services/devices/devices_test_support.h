#pragma once

// What the device tests share: the local backend in-process, one manual
// clock for cache ages and timers, a wall clock that moves with the server's,
// session services pointed at that backend, and a way to run a task to its
// end.

#include "app/services/device_service.h"

#include "velmora_test/await_task.h"
#include "../../../support/velmora_test/backend_session_support.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <exception>
#include <optional>

namespace devices_test {

namespace bt = velmora::server::testing;

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;
using velmora::test_support::failureOf;
using velmora::test_support::wait;

struct Environment : velmora::test_support::BackendSession {
    void start() { backend.start(); }

    using BackendSession::sessionOptions;
    velmora::app::SupabaseServiceOptions sessionOptions() { return sessionOptions(newStoreFile()); }

    // A confirmed account signed in on `service`; answers its e-mail.
    QString signInNewAccount(velmora::app::SupabaseService &service, const std::string &prefix = "dev")
    {
        return BackendSession::signInNewAccount(service, prefix);
    }

    // Inserts a row for `userId` behind the client's back (as another device would).
    void insertRow(const QString &userId, const QString &hardwareId, const QString &name)
    {
        auto lock = backend.server().lockDatabase();
        SQLite::Statement ins(backend.server().database(),
                              "INSERT INTO devices (user_id, device_id, name, color, created_at) VALUES (?, ?, ?, 'ff4caf50', '2020-01-01T00:00:00.000000+00:00')");
        ins.bind(1, s(userId));
        ins.bind(2, s(hardwareId));
        ins.bind(3, s(name));
        ins.exec();
    }
};

} // namespace devices_test
