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

template <typename T>
T wait(QCoro::Task<T> &&task)
{
    return velmora::test_support::awaitTask(std::move(task));
}

// The text of a task's failure, or none when it succeeded.
template <typename T>
std::optional<QString> failureOf(QCoro::Task<T> &&task)
{
    try {
        wait(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

struct Account {
    std::unique_ptr<velmora::app::SupabaseService> session;
    QString email;
    QString id;
};

struct Environment : velmora::test_support::BackendSession {
    // A confirmed account signed in on a session service of its own.
    Account newAccount(const std::string &prefix, const std::string &firstName = {}, const std::string &lastName = {})
    {
        Account a;
        a.session = std::make_unique<velmora::app::SupabaseService>(sessionOptions(newStoreFile()));
        const std::string email = backend.uniqueEmail(prefix);
        backend.signUp(email, s(kPassword));
        if (const auto link = backend.lastMailLink(email))
            backend.http().get(link->substr(backend.url().size()));
        wait(a.session->initialize());
        wait(a.session->signInWithEmail(q(email), kPassword));
        a.email = q(email);
        a.id = a.session->currentUser()->id();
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
