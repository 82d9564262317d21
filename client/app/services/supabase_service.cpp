#include "services/supabase_service.h"

#include "core/build_settings.h"
#include "core/error.h"

namespace velmora::app {

SupabaseService &SupabaseService::instance()
{
    static SupabaseService *service = new SupabaseService;
    return *service;
}

QCoro::Task<void> SupabaseService::initialize()
{
    if (m_initialized)
        co_return;
    std::shared_ptr<backend::SecretStore> store = co_await backend::SecretStore::open({});
    backend::SupabaseClientOptions options;
    options.secretStore = std::move(store);
    options.auth.autoRefreshToken = true;
    options.auth.persistSession = true;
    auto client = std::make_unique<backend::SupabaseClient>(QUrl(BuildSettings::backendUrl()),
                                                            BuildSettings::anonKey(), std::move(options));
    co_await client->initialize();
    m_client = std::move(client);
    m_initialized = true;
}

backend::SupabaseClient &SupabaseService::client()
{
    if (!m_initialized || !m_client)
        throw velmora::Error(notInitializedMessage());
    return *m_client;
}

std::optional<backend::User> SupabaseService::currentUser() const
{
    if (!m_initialized || !m_client)
        return std::nullopt;
    try {
        return m_client->auth().currentUser();
    } catch (...) {
        return std::nullopt;
    }
}

ReplayStream<backend::AuthState> &SupabaseService::authStateChanges()
{
    return client().auth().onAuthStateChange();
}

} // namespace velmora::app
