#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY (client/app/CMakeLists.txt), so a screen that includes the
// client library (platform/backend), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_CLIENT_LIBRARY
#error "A screen includes the client library (platform/backend): go through a service of app/services"
#endif

// What the parts of the backend client share: the project address, the
// anonymous key, the default headers and the way to the current access
// token. Internal to the backend client; its parts hold it by shared_ptr so
// a query builder or a pending request may outlive the SupabaseClient.

#include "platform/http/http_client.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

namespace velmora::backend {

class AuthClient;

class ClientContext {
public:
    ClientContext(QUrl projectUrl, QString anonKey, http::Headers globalHeaders);

    const QUrl &projectUrl() const { return m_projectUrl; }
    const QString &anonKey() const { return m_anonKey; }
    // The project reference: the first label of the project URL's host.
    QString projectRef() const;
    // projectUrl + path (path starts with "/", already percent-encoded where
    // needed) + the query parameters, each encoded as a form component.
    QUrl endpoint(const QString &path, const QList<QPair<QString, QString>> &query = {}) const;

    // application/x-www-form-urlencoded encoding of one query component, as
    // browsers' URLSearchParams write it: A-Z a-z 0-9 * - . _ stay, a blank
    // becomes "+", every other byte of the UTF-8 form becomes %XX.
    static QByteArray formEncode(const QString &text);

    // apikey, X-Client-Info and the caller's global headers (no Authorization).
    const http::Headers &baseHeaders() const { return m_baseHeaders; }

    void setAuth(AuthClient *auth);
    AuthClient *auth() const;

    // The bearer for REST, storage and functions: the session's access token
    // (refreshed first when about to expire), else the anonymous key.
    QCoro::Task<QString> bearerToken() const;
    // Refreshes the session after the server called its token expired;
    // false when there is no session or the refresh failed.
    QCoro::Task<bool> refreshExpiredSession() const;
    // A service answered 401 to `usedToken`: when that is the current
    // session's token, the authentication service is asked whether the
    // session still exists, and a session it no longer knows ends here
    // (signedOut). Answers whether a session is held afterwards (a check
    // that cannot reach the server keeps it). Never throws.
    QCoro::Task<bool> sessionRefused(QString usedToken) const;

    // baseHeaders + Authorization: Bearer <token>.
    http::Headers headersWithBearer(const QString &token) const;

private:
    QUrl m_projectUrl;
    QString m_anonKey;
    http::Headers m_baseHeaders;
    QPointer<QObject> m_auth;   // the AuthClient
};

} // namespace velmora::backend
