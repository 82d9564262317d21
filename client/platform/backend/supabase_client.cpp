#include "platform/backend/supabase_client.h"

namespace velmora::backend {

namespace {

// Holds the context for as long as the check runs. While a session stands,
// the channels the server closed join again.
QCoro::Task<void> confirmEndedAccess(std::shared_ptr<ClientContext> context, QPointer<RealtimeClient> realtime, QString token)
{
    QCoro::Task<bool> confirming = context->sessionRefused(token);
    const bool stands = co_await std::move(confirming);
    if (stands && realtime)
        realtime->accessConfirmed();
}

} // namespace

SupabaseClient::SupabaseClient(QUrl projectUrl, QString anonKey, SupabaseClientOptions options, QObject *parent)
    : QObject(parent)
{
    const QString scheme = projectUrl.scheme().toLower();
    if (!projectUrl.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || projectUrl.host().isEmpty())
        throw velmora::Error(QStringLiteral("The backend URL must be an http or https address with a host"));
    if (anonKey.isEmpty())
        throw velmora::Error(QStringLiteral("The backend's anonymous key is missing"));
    if (options.auth.persistSession && !options.secretStore)
        throw velmora::Error(QStringLiteral("Session persistence needs a secret store"));
    m_store = options.secretStore;
    m_context = std::make_shared<ClientContext>(std::move(projectUrl), std::move(anonKey), options.headers);
    m_auth = new AuthClient(m_context, m_store, options.auth, this);
    m_context->setAuth(m_auth);
    m_functions = std::make_unique<FunctionsClient>(m_context);
    m_storage = std::make_unique<StorageClient>(m_context);
    m_realtimeOptions = options.realtime;
}

SupabaseClient::~SupabaseClient()
{
    m_context->setAuth(nullptr);
}

QCoro::Task<void> SupabaseClient::initialize()
{
    return m_auth->initialize();
}

AuthClient &SupabaseClient::auth() { return *m_auth; }

PostgrestBuilder SupabaseClient::from(const QString &table) const
{
    return PostgrestBuilder(m_context, table);
}

PostgrestBuilder SupabaseClient::rpc(const QString &name, const QJsonObject &params) const
{
    PostgrestBuilder builder(m_context, QString());
    builder.m_path = QStringLiteral("/rest/v1/rpc/") + QString::fromLatin1(QUrl::toPercentEncoding(name));
    builder.m_kind = PostgrestBuilder::Kind::rpc;
    builder.m_body = params;
    return builder;
}

FunctionsClient &SupabaseClient::functions() { return *m_functions; }
StorageClient &SupabaseClient::storage() { return *m_storage; }

RealtimeClient &SupabaseClient::realtime()
{
    if (!m_realtime) {
        m_realtime = new RealtimeClient(m_context->projectUrl(), m_context->anonKey(), m_realtimeOptions, this);
        m_realtimeAuth = m_auth->onAuthStateChange().listen(m_realtime, [realtime = m_realtime](const AuthState &state) {
            realtime->setAuth(state.session ? state.session->accessToken : QString());
        });
        // The server ends an ended session's channels and socket at once:
        // the session is confirmed then (one check, as after a refused
        // request), not at the next request. A session the server still
        // knows, or a check that cannot reach it, keeps the session, and
        // the channels the server closed for another reason (a burst past
        // its rate, say) join again.
        connect(m_realtime, &RealtimeClient::accessEnded, this, [this](const QString &token) {
            confirmEndedAccess(m_context, m_realtime, token);
        });
    }
    return *m_realtime;
}

const QUrl &SupabaseClient::projectUrl() const { return m_context->projectUrl(); }
const QString &SupabaseClient::anonKey() const { return m_context->anonKey(); }
QString SupabaseClient::projectRef() const { return m_context->projectRef(); }
http::Headers SupabaseClient::headers() const { return m_context->baseHeaders(); }

} // namespace velmora::backend
