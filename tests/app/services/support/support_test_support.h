#pragma once

// What the support tests share: the local backend in-process, accounts
// signed in on session services of their own, the support services switched
// between them, and the staff's side (replies and status changes written
// through the backend's REST interface as service_role, as the operator
// command does).

#include "app/services/supabase_service.h"
#include "app/services/support_ticket_reply_service.h"
#include "app/services/support_ticket_service.h"

#include "velmora_test/await_task.h"
#include "velmora_test/backend_session_support.h"

#include <QFile>
#include <QJsonArray>

#include <exception>
#include <memory>
#include <optional>

namespace support_test {

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;
using velmora::test_support::Account;
using velmora::test_support::failureOf;
using velmora::test_support::wait;

struct Environment : velmora::test_support::BackendSession {
    // Both support services act for `session` (none: the process's own).
    static void actAs(velmora::app::SupabaseService *session)
    {
        velmora::app::SupportTicketServiceOptions o;
        o.session = session;
        velmora::app::SupportTicketService::instance().configure(o);
        velmora::app::SupportTicketReplyServiceOptions r;
        r.session = session;
        velmora::app::SupportTicketReplyService::instance().configure(r);
    }

    velmora::server::testing::Headers staffHeaders()
    {
        const std::string key = backend.server().serviceRoleKey();
        return {{"apikey", key}, {"Authorization", "Bearer " + key}, {"Prefer", "return=representation"}};
    }

    // A staff reply; answers its id.
    QString staffReply(const QString &ticketId, const QString &message, const QStringList &files = {}, const std::string &name = "Dana")
    {
        nlohmann::json body = {{"ticket_id", s(ticketId)}, {"message", s(message)}, {"is_admin", true}, {"user_name", name},
                               {"attached_files", nlohmann::json::array()}};
        for (const QString &f : files)
            body["attached_files"].push_back(s(f));
        const auto r = backend.http().postJson("/rest/v1/support_ticket_replies", body, staffHeaders());
        if (r.status != 201)
            throw std::runtime_error("staff reply refused: " + r.body);
        return q(r.json().at(0).at("id").get<std::string>());
    }

    void setStatus(const QString &ticketId, const std::string &status)
    {
        const auto r = backend.http().request("PATCH", "/rest/v1/support_tickets?id=eq." + s(ticketId), nlohmann::json{{"status", status}}.dump(),
                                              staffHeaders());
        if (r.status >= 300)
            throw std::runtime_error("status refused: " + r.body);
    }

    // A file of `bytes` bytes in the test's temporary folder.
    QString newFile(const QString &name, const QByteArray &bytes)
    {
        const QString path = tmp.path() + QLatin1Char('/') + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
};

} // namespace support_test
