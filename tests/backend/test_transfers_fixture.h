#pragma once

// Shared set-up of the transfer tests: a backend with small multipart parts,
// accounts with registered devices, and the calls every test makes (edge
// functions with a bearer token, PUTs to signed addresses).

#include "backend_test.h"

#include "db/sql_values.h"
#include "velmora_test/device_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::server::testing {

struct Device {
    std::string id;           // devices row id (a transfer's target id)
    std::string hardwareId;   // devices.device_id (a transfer's origin id)
    std::string name;
};

struct Account {
    nlohmann::json session;
    std::string token;
    std::string uid;
    std::vector<Device> devices;
};

class TransfersTest : public BackendTest {
protected:
    static constexpr std::int64_t kPartSize = 4 << 20;

    // A function call that is refused: why, the body, the caller's token
    // (empty: none) and the status of the answer.
    struct Refusal {
        const char *what;
        nlohmann::json body;
        std::string token;
        int status;
    };

    void SetUp() override
    {
        backend.start([](ServerOptions &o) {
            o.multipartPartSize = kPartSize;
            o.multipartMaxConcurrency = 3;
            o.transferHistoryDays = 5;
        });
        ensureDevicesTable();
        alice = account("alice", {"Laptop", "Phone", "Desk"});
        bob = account("bob", {"Tablet"});
    }

    // The devices table normally comes with the devices feature; a bare one
    // stands in when this build has none.
    void ensureDevicesTable()
    {
        auto lock = backend.server().lockDatabase();
        backend.server().database().exec("CREATE TABLE IF NOT EXISTS devices (id uuid PRIMARY KEY, user_id uuid NOT NULL, device_id text NOT NULL, name text NOT NULL)");
    }

    Device addDevice(const std::string &uid, const std::string &name)
    {
        Device d{randomUuid(), "hw-" + randomUuid(), name};
        test_support::insertDeviceRow(backend.server(), d.id, uid, d.hardwareId, name);
        return d;
    }

    Account account(const std::string &prefix, const std::vector<std::string> &deviceNames)
    {
        Account a;
        a.session = backend.signUp(backend.uniqueEmail(prefix), "correct-horse-1", {{"first_name", prefix}});
        a.token = a.session["access_token"].get<std::string>();
        a.uid = a.session["user"]["id"].get<std::string>();
        for (const auto &n : deviceNames)
            a.devices.push_back(addDevice(a.uid, n));
        return a;
    }

    HttpResult call(const std::string &function, const nlohmann::json &body, const std::string &token) const
    {
        Headers h{{"Content-Type", "application/json"}};
        if (!token.empty())
            h.emplace_back("Authorization", "Bearer " + token);
        return backend.http().request("POST", "/functions/v1/" + function, body.dump(), h);
    }

    // A signed address of this server as the path the test client sends.
    std::string local(const std::string &url) const
    {
        EXPECT_EQ(url.rfind(backend.url(), 0), 0u) << url;
        return url.substr(backend.url().size());
    }

    HttpResult put(const std::string &url, const std::string &bytes, const std::string &type = "application/octet-stream") const
    {
        return backend.http().request("PUT", local(url), bytes, {{"Content-Type", type}});
    }

    // One signed PUT; the key a transfer stores ("velmora/uploads/...").
    std::string uploadSingle(const Account &a, const std::string &name, const std::string &bytes)
    {
        const auto key = "uploads/" + a.uid + "/" + std::to_string(++counter) + "/" + name;
        const auto signedUrl = call("signed-url", {{"key", key}, {"contentType", "text/plain"}}, a.token);
        EXPECT_EQ(signedUrl.status, 200) << signedUrl.body;
        const auto r = put(signedUrl.json()["signed_url"].get<std::string>(), bytes, "text/plain");
        EXPECT_EQ(r.status, 200) << r.body;
        return "velmora/" + signedUrl.json()["upload"]["key"].get<std::string>();
    }

    nlohmann::json transferBody(const Account &a, const std::vector<std::string> &targets, const std::string &kind = "text",
                                const nlohmann::json &r2Key = nullptr, const nlohmann::json &fileName = nullptr) const
    {
        return {{"kind", kind},
                {"text_payload", kind == "text" ? nlohmann::json("hello there") : nlohmann::json()},
                {"file_name", fileName},
                {"file_url", nullptr},
                {"file_size", kind == "text" ? 0 : 42},
                {"mime_type", kind == "text" ? "text/plain" : "application/octet-stream"},
                {"r2_key", r2Key},
                {"target_device_ids", targets},
                {"origin_device_id", a.devices.at(0).hardwareId}};
    }

    std::string createTransfer(const Account &a, const std::vector<std::string> &targets, const std::string &kind = "text",
                               const nlohmann::json &r2Key = nullptr, const nlohmann::json &fileName = nullptr)
    {
        const auto r = call("create-transfer", transferBody(a, targets, kind, r2Key, fileName), a.token);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json().value("transfer_id", std::string());
    }

    // An RPC as the desktop client sends it, its body labelled as JSON.
    HttpResult rpc(const std::string &name, const nlohmann::json &params, const std::string &token) const
    {
        auto h = backend.headers(token);
        h.emplace_back("Content-Type", "application/json");
        return backend.http().request("POST", "/rest/v1/rpc/" + name, params.dump(), h);
    }

    nlohmann::json tud(const Account &a, const nlohmann::json &params) const { return expectJson(rpc("tud", params, a.token)); }

    // Deterministic bytes, position-dependent, so misplaced parts show.
    static std::string pattern(std::size_t size, unsigned seed = 1)
    {
        std::string s(size, '\0');
        std::uint32_t x = seed * 2654435761u + 12345u;
        for (std::size_t i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            s[i] = static_cast<char>(x >> 23);
        }
        return s;
    }

    Account alice, bob;
    int counter = 0;
};

} // namespace velmora::server::testing
