#pragma once

// What the friends tests share: the local backend in-process, two accounts
// signed in on session services of their own, and the friends service
// switched between them.

#include "app/services/friends_service.h"
#include "app/services/supabase_service.h"

#include "velmora_test/await_task.h"
#include "velmora_test/backend_session_support.h"

#include <SQLiteCpp/Statement.h>

#include <exception>
#include <memory>
#include <optional>

namespace friends_test {

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;
using velmora::test_support::Account;
using velmora::test_support::failureOf;
using velmora::test_support::wait;

struct Environment : velmora::test_support::BackendSession {
    // A confirmed account signed in on a session service of its own.
    Account newAccount(const std::string &prefix, const std::string &firstName = {}, const std::string &lastName = {})
    {
        Account a = BackendSession::newAccount(prefix);
        if (!firstName.empty() || !lastName.empty()) {
            auto lock = backend.server().lockDatabase();
            SQLite::Statement up(backend.server().database(), "UPDATE users SET first_name = ?, last_name = ? WHERE id = ?");
            up.bind(1, firstName);
            up.bind(2, lastName);
            up.bind(3, s(a.id));
            up.exec();
        }
        return a;
    }

    // The friends service acts for `account` (none: signed out).
    static void actAs(velmora::app::SupabaseService *session)
    {
        velmora::app::FriendsServiceOptions o;
        o.session = session;
        velmora::app::FriendsService::instance().configure(o);
    }

    void clearRelations()
    {
        auto lock = backend.server().lockDatabase();
        backend.server().database().exec("DELETE FROM friends");
    }
};

} // namespace friends_test
