#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// The hosted backend's client library: one SupabaseClient per process,
// created by the session service with the project URL, the anonymous key and
// a SecretStore.
//
//   auto store = co_await SecretStore::open({});
//   SupabaseClient client(url, anonKey, {.secretStore = store});
//   co_await client.initialize();                  // restores a stored session
//   auto sub = client.auth().onAuthStateChange().listen([](const AuthState &s) { ... });
//   co_await client.auth().signInWithPassword(email, password);
//   auto res = co_await client.from("devices").select().eq("user_id", id).execute();
//   auto sum = co_await client.rpc("sud").execute();
//   co_await client.functions().invoke("verify-otp", body);
//   co_await client.storage().from("bug-reports").upload(key, file);
//
// Every request carries `apikey: <anon key>` and `Authorization: Bearer
// <access token, or the anon key when signed out>`.

#include "platform/backend/auth.h"
#include "platform/backend/client_context.h"
#include "platform/backend/functions.h"
#include "platform/backend/postgrest.h"
#include "platform/backend/realtime.h"
#include "platform/backend/secret_store.h"
#include "platform/backend/storage.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

namespace velmora::backend {

struct SupabaseClientOptions {
    // Required when auth.persistSession is on (the default).
    std::shared_ptr<SecretStore> secretStore;
    AuthOptions auth;
    // Added to every request.
    http::Headers headers;
    RealtimeOptions realtime;
};

class SupabaseClient : public QObject {
    Q_OBJECT
public:
    // Throws velmora::Error when the URL is not http(s) with a host, or when
    // persistence is on without a secret store.
    SupabaseClient(QUrl projectUrl, QString anonKey, SupabaseClientOptions options, QObject *parent = nullptr);
    ~SupabaseClient() override;

    // Restores a persisted session (see AuthClient::initialize).
    QCoro::Task<void> initialize();

    AuthClient &auth();
    PostgrestBuilder from(const QString &table) const;
    // POST /rest/v1/rpc/<name> with the named parameters as a JSON object.
    PostgrestBuilder rpc(const QString &name, const QJsonObject &params = {}) const;
    FunctionsClient &functions();
    StorageClient &storage();
    // The realtime channels, on one socket opened with the first subscribe.
    // Every sign-in state is handed on: the session's access token (pushed
    // to joined channels on each refresh), or the anonymous key without one.
    RealtimeClient &realtime();

    const QUrl &projectUrl() const;
    const QString &anonKey() const;
    QString projectRef() const;
    // The headers every request carries apart from Authorization (apikey, ...).
    http::Headers headers() const;

private:
    std::shared_ptr<ClientContext> m_context;
    std::shared_ptr<SecretStore> m_store;
    AuthClient *m_auth = nullptr;
    std::unique_ptr<FunctionsClient> m_functions;
    std::unique_ptr<StorageClient> m_storage;
    RealtimeOptions m_realtimeOptions;
    RealtimeClient *m_realtime = nullptr;
    Subscription m_realtimeAuth;
};

} // namespace velmora::backend
