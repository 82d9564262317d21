#pragma once

// What the sign-in screen, gate and sign-in road tests share: the local
// backend in-process, one manual clock for the client's timers, the session
// and device services pointed at that backend, accounts in every state the
// gate tells apart, and a computer whose machine id the test chooses.

#include "auth/totp.h"
#include "platform/device/machine_info.h"
#include "platform/l10n/localization.h"
#include "app/services/device_service.h"

#include "../../../support/velmora_test/backend_session_support.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

namespace signin_test {

namespace bt = velmora::server::testing;
using nlohmann::json;

using velmora::test_support::kPassword;
using velmora::test_support::q;
using velmora::test_support::s;

struct Environment : velmora::test_support::BackendSession {
    void start(const std::function<void(velmora::server::ServerOptions &)> &configure = {})
    {
        backend.start([&](velmora::server::ServerOptions &o) {
            o.quiet = true;
            if (configure)
                configure(o);
        });
    }

    // This computer: a root folder whose etc/machine-id the test sets.
    QString machineRoot() const { return tmp.filePath(QStringLiteral("machine")); }
    void setMachineId(const QString &id)
    {
        QDir().mkpath(machineRoot() + QStringLiteral("/etc"));
        QFile file(machineRoot() + QStringLiteral("/etc/machine-id"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("machine-id not writable");
        file.write(id.toLatin1() + "\n");
    }
    // A computer the backend has never seen.
    void newComputer() { setMachineId(QUuid::createUuid().toString(QUuid::Id128)); }

    // Points the process's session and device services at the backend.
    void useProcessServices(const QString &storeFile)
    {
        velmora::app::SupabaseService::instance().configure(sessionOptions(storeFile));
        velmora::app::DeviceServiceOptions d;
        d.machine = std::make_shared<velmora::device::LinuxMachineInfoSource>(machineRoot());
        d.session = &velmora::app::SupabaseService::instance();
        d.clock = &clock;
        velmora::app::DeviceService::instance().configure(d);
    }

    // How every way-in test begins: English texts, the backend, a computer it
    // has never seen, and the process's services on a fresh store with the
    // session initialised (signed out).
    void startSignedOut()
    {
        velmora::l10n::Localization::instance().initialize();
        velmora::l10n::Localization::instance().setLocale(QStringLiteral("en"));
        start();
        newComputer();
        useProcessServices(newStoreFile());
        velmora::test_support::awaitTask(velmora::app::SupabaseService::instance().initialize());
    }

    // A fresh account whose address is confirmed through its mail link.
    QString confirmedAccount(const char *prefix)
    {
        const std::string email = backend.uniqueEmail(prefix);
        backend.signUp(email, s(kPassword));
        const auto link = backend.lastMailLink(email);
        // The link lands on the backend's own confirmation page (no address of the app's own).
        if (!link || backend.http().get(link->substr(backend.url().size())).status != 200)
            qFatal("confirmation link failed");
        return q(email);
    }

    // A fresh account whose address was never confirmed.
    QString unconfirmedAccount(const char *prefix)
    {
        const std::string email = backend.uniqueEmail(prefix);
        backend.signUp(email, s(kPassword));
        return q(email);
    }

    // Enrols and verifies an authenticator for the account.
    // Enrols and verifies an authenticator for the account. With a session's
    // access token the factor is verified in that session (verifying it from a
    // second sign-in ends the account's other sessions, the program's among them).
    void addAuthenticator(const QString &email, const std::string &sessionToken = {})
    {
        const std::string token = sessionToken.empty() ? std::string(backend.signIn(s(email), s(kPassword))["access_token"]) : sessionToken;
        auto post = [&](const std::string &path, const json &body, const std::string &bearer) {
            return backend.http().postJson("/auth/v1" + path, body, backend.headers(bearer));
        };
        const auto enrolled = post("/factors", {{"factor_type", "totp"}, {"friendly_name", "Phone"}}, token);
        if (enrolled.status != 200)
            qFatal("enrol failed: %s", enrolled.body.c_str());
        const std::string id = enrolled.json()["id"];
        const std::string secret = enrolled.json()["totp"]["secret"];
        const auto challenge = post("/factors/" + id + "/challenge", json::object(), token);
        const auto code = velmora::server::totpCode(secret, backend.server().now());
        const auto verified = post("/factors/" + id + "/verify", {{"challenge_id", challenge.json()["id"]}, {"code", *code}}, token);
        if (verified.status != 200)
            qFatal("verify failed: %s", verified.body.c_str());
    }
};

} // namespace signin_test
