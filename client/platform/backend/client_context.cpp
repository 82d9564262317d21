/*
 * Holds what every backend service shares and turns it into requests. The constructor normalizes
 * the project URL and builds the base headers once; endpoint and formEncode then build URLs from
 * them. The token methods consult the AuthClient registered through setAuth. That client is held
 * by QPointer, so once it is gone bearerToken falls back to the anonymous key and the other two
 * answer false.
 */
#include "platform/backend/client_context.h"

#include "platform/backend/auth.h"

namespace velmora::backend {

ClientContext::ClientContext(QUrl projectUrl, QString anonKey, http::Headers globalHeaders)
    : m_projectUrl(std::move(projectUrl))
    , m_anonKey(std::move(anonKey))
{
    // A trailing slash would double up with the service prefixes.
    QString path = m_projectUrl.path();
    // All trailing slashes are chopped: a path "/base//" becomes "/base" and "/" becomes empty, so
    // endpoint("/rest/v1") never yields a double slash.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    m_projectUrl.setPath(path);

    m_baseHeaders.emplaceBack("apikey", m_anonKey.toUtf8());
    m_baseHeaders.emplaceBack("X-Client-Info", "velmora-backend-client/1.0");
    // A global header replaces the value of every default whose name matches case-insensitively
    // and keeps the default's spelling, so "APIKEY" overrides apikey; any header with no match is
    // appended.
    for (const auto &h : globalHeaders) {
        bool replaced = false;
        for (auto &existing : m_baseHeaders) {
            if (existing.first.compare(h.first, Qt::CaseInsensitive) == 0) {
                existing.second = h.second;
                replaced = true;
            }
        }
        if (!replaced)
            m_baseHeaders.append(h);
    }
}

QString ClientContext::projectRef() const
{
    // section(…, 0, 0) keeps the text before the first dot: host "abc.example.co" gives "abc", and
    // a host without a dot is returned whole.
    return m_projectUrl.host().section(QLatin1Char('.'), 0, 0);
}

QUrl ClientContext::endpoint(const QString &path, const QList<QPair<QString, QString>> &query) const
{
    QUrl url = m_projectUrl;
    // The base path is taken fully encoded and TolerantMode keeps the caller's existing %XX
    // escapes, so the path is not encoded a second time.
    url.setPath(m_projectUrl.path(QUrl::FullyEncoded) + path, QUrl::TolerantMode);
    if (!query.isEmpty()) {
        QByteArray q;
        for (const auto &[key, value] : query) {
            if (!q.isEmpty())
                q.append('&');
            q.append(formEncode(key)).append('=').append(formEncode(value));
        }
        // StrictMode suits this because every component was already escaped by formEncode, leaving
        // only safe characters, '=' and '&'.
        url.setQuery(QString::fromLatin1(q), QUrl::StrictMode);
    }
    return url;
}

QByteArray ClientContext::formEncode(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char ch : text.toUtf8()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out.append(static_cast<char>(c));
        } else if (c == ' ') {
            out.append('+');
        } else {
            // Each UTF-8 byte is escaped separately with upper-case hex: "é" gives "%C3%A9" and
            // "/" gives "%2F".
            out.append('%').append(hex[c >> 4]).append(hex[c & 0xF]);
        }
    }
    return out;
}

void ClientContext::setAuth(AuthClient *auth)
{
    m_auth = auth;
}

AuthClient *ClientContext::auth() const
{
    return static_cast<AuthClient *>(m_auth.data());
}

QCoro::Task<QString> ClientContext::bearerToken() const
{
    // auth is tested again after the await because the AuthClient can be destroyed while
    // getSession is pending. The anonymous key is copied first so the fallback does not depend on
    // this object afterwards.
    QPointer<AuthClient> auth = this->auth();
    const QString anon = m_anonKey;
    if (!auth)
        co_return anon;
    std::optional<Session> session;
    try {
        session = co_await auth->getSession();
    } catch (const AuthError &) {
        // A refresh that failed in transport keeps the (expired) session;
        // the server then answers with its own error, which the caller sees.
        if (auth)
            session = auth->currentSession();
    }
    co_return session ? session->accessToken : anon;
}

QCoro::Task<bool> ClientContext::refreshExpiredSession() const
{
    QPointer<AuthClient> auth = this->auth();
    if (!auth || !auth->currentSession())
        co_return false;
    try {
        auto res = co_await auth->refreshSession();
        co_return res.session.has_value();
    } catch (const AuthError &) {
        co_return false;
    }
}

QCoro::Task<bool> ClientContext::sessionRefused(QString usedToken) const
{
    QPointer<AuthClient> auth = this->auth();
    if (!auth)
        co_return false;
    const std::optional<QString> held = auth->currentAccessToken();
    // The used token is no longer current, for example after a refresh or a sign-out meanwhile, so
    // no server check is made and the answer is only whether a session is held now.
    if (!held || *held != usedToken)
        co_return held.has_value();
    QCoro::Task<bool> confirming = auth->confirmSession(usedToken);
    const bool kept = co_await std::move(confirming);
    co_return kept;
}

http::Headers ClientContext::headersWithBearer(const QString &token) const
{
    http::Headers headers = m_baseHeaders;
    headers.emplaceBack("Authorization", "Bearer " + token.toUtf8());
    return headers;
}

} // namespace velmora::backend
