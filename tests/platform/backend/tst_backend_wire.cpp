// What the backend client puts on the wire and how it reads answers, without
// a server: PKCE values, token payloads, sessions, error bodies of the three
// auth shapes, REST query strings, storage and REST error bodies.

#include "platform/backend/supabase_client.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace velmora::backend;

namespace {

QString b64url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString jwtWith(const QByteArray &payloadJson)
{
    return b64url(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.') + b64url(payloadJson) + QStringLiteral(".sig");
}

std::unique_ptr<SupabaseClient> makeClient()
{
    SupabaseClientOptions options;
    options.auth.persistSession = false;
    options.auth.autoRefreshToken = false;
    return std::make_unique<SupabaseClient>(QUrl(QStringLiteral("https://abcd.example.co")), QStringLiteral("anon-key"), options);
}

} // namespace

class TestBackendWire : public QObject {
    Q_OBJECT
private slots:
    void pkceChallengeMatchesRfc7636Vector()
    {
        // RFC 7636, appendix B.
        QCOMPARE(pkce::challengeS256(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
                 QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
    }

    void pkceVerifierIsLongRandomAndUnreserved()
    {
        const QString a = pkce::generateVerifier();
        const QString b = pkce::generateVerifier();
        QCOMPARE(a.size(), 112);
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9._~-]{43,128}$")).match(a).hasMatch());
        QVERIFY(a != b);
        QCOMPARE(pkce::challengeS256(a).size(), 43);   // no padding
    }

    void jwtPayloadDecoding_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("exp");
        // A payload whose base64url length is not a multiple of 4.
        QTest::newRow("unpadded") << jwtWith(R"({"exp":1767225600,"iat":1767222000})") << true << qint64(1767225600);
        QTest::newRow("standard alphabet") << (QStringLiteral("h.") + QString::fromLatin1(QByteArray(R"({"exp":5,"s":"??>"})").toBase64()) + QStringLiteral(".s"))
                                           << true << qint64(5);
        QTest::newRow("two parts") << QStringLiteral("a.b") << false << qint64(0);
        QTest::newRow("not json") << (QStringLiteral("a.") + b64url("nope") + QStringLiteral(".c")) << false << qint64(0);
        QTest::newRow("array payload") << jwtWith("[1]") << false << qint64(0);
    }
    void jwtPayloadDecoding()
    {
        QFETCH(QString, token);
        QFETCH(bool, ok);
        QFETCH(qint64, exp);
        const auto claims = decodeJwtPayload(token);
        QCOMPARE(claims.has_value(), ok);
        if (ok)
            QCOMPARE(claims->value(u"exp").toInteger(), exp);
    }

    void sessionFromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("expiresAt");
        const QByteArray access = jwtWith(R"({"exp":2000})").toLatin1();
        QTest::newRow("expires_at given") << QByteArray(R"({"access_token":")" + access + R"(","refresh_token":"r","expires_in":3600,"expires_at":1500})")
                                          << true << qint64(1500);
        QTest::newRow("from token exp") << QByteArray(R"({"access_token":")" + access + R"(","refresh_token":"r","expires_in":3600})")
                                        << true << qint64(2000);
        QTest::newRow("from expires_in") << QByteArray(R"({"access_token":"opaque","refresh_token":"r","expires_in":3600})")
                                         << true << qint64(1000 + 3600);
        QTest::newRow("no refresh token") << QByteArray(R"({"access_token":"a","expires_at":5})") << false << qint64(0);
        QTest::newRow("no expiry at all") << QByteArray(R"({"access_token":"opaque","refresh_token":"r"})") << false << qint64(0);
        QTest::newRow("user only") << QByteArray(R"({"id":"u1","email":"a@b.c"})") << false << qint64(0);
    }
    void sessionFromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, ok);
        QFETCH(qint64, expiresAt);
        const auto s = Session::fromJson(QJsonDocument::fromJson(json).object(), 1000);
        QCOMPARE(s.has_value(), ok);
        if (ok) {
            QCOMPARE(s->expiresAt, expiresAt);
            // The stored form reads back as the same session.
            QCOMPARE(Session::fromJson(s->toJson(), 99999), s);
        }
    }

    void userReadsWireNames()
    {
        const User u{QJsonDocument::fromJson(R"({"id":"u1","email":"","email_confirmed_at":"2026-01-02T03:04:05.123456Z",
            "user_metadata":{"first_name":"Ada"},"factors":[{"id":"f","status":"verified"}]})").object()};
        QCOMPARE(u.id(), QStringLiteral("u1"));
        QCOMPARE(u.email(), QString());
        QVERIFY(u.emailConfirmedAt().has_value());
        QCOMPARE(u.emailConfirmedAt()->date(), QDate(2026, 1, 2));
        QCOMPARE(u.userMetadata().value(u"first_name").toString(), QStringLiteral("Ada"));
        QCOMPARE(u.factors().size(), 1);
        QVERIFY(!User{QJsonObject{}}.emailConfirmedAt());
    }

    void authErrorBodies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("versioned");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::newRow("versioned") << 400 << QByteArray(R"({"code":"invalid_credentials","message":"Invalid login credentials"})")
                                   << true << QByteArray() << "AuthApiError" << "Invalid login credentials" << "invalid_credentials";
        QTest::newRow("legacy") << 400 << QByteArray(R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})")
                                << false << QByteArray() << "AuthApiError" << "Email not confirmed" << "email_not_confirmed";
        // Without the echoed version a string `code` is not trusted as the machine code.
        QTest::newRow("unversioned string code") << 422 << QByteArray(R"({"code":"weak_password","msg":"Password is too weak"})")
                                                 << false << QByteArray() << "AuthApiError" << "Password is too weak" << "";
        QTest::newRow("oauth") << 400 << QByteArray(R"({"error":"invalid request","error_description":"Bad ID token"})")
                               << true << QByteArray() << "AuthApiError" << "Bad ID token" << "";
        QTest::newRow("oauth error only") << 400 << QByteArray(R"({"error":"invalid_grant"})")
                                          << true << QByteArray() << "AuthApiError" << "invalid_grant" << "";
        QTest::newRow("code from header") << 403 << QByteArray(R"({"message":"Session not found"})")
                                          << true << QByteArray("session_not_found") << "AuthApiError" << "Session not found" << "session_not_found";
        QTest::newRow("502 retryable") << 502 << QByteArray("<html>bad gateway</html>") << false << QByteArray()
                                       << "AuthRetryableFetchError" << "Service unavailable (HTTP 502)" << "";
        QTest::newRow("500 retryable keeps message") << 500 << QByteArray(R"({"code":500,"error_code":"unexpected_failure","msg":"Database error"})")
                                                     << false << QByteArray() << "AuthRetryableFetchError" << "Database error" << "";
        QTest::newRow("non-json 4xx") << 401 << QByteArray("Unauthorized") << false << QByteArray()
                                      << "AuthApiError" << "Unauthorized" << "";
        QTest::newRow("429 not retryable") << 429 << QByteArray(R"({"code":"over_email_send_rate_limit","message":"email rate limit exceeded"})")
                                           << true << QByteArray() << "AuthApiError" << "email rate limit exceeded" << "over_email_send_rate_limit";
    }
    void authErrorBodies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, versioned);
        QFETCH(QByteArray, header);
        QFETCH(QString, type);
        QFETCH(QString, message);
        QFETCH(QString, code);
        const auto err = authErrorFromResponse(status, body, versioned, header);
        QCOMPARE(err->typeName(), type);
        QCOMPARE(err->message(), message);
        QCOMPARE(err->code(), code);
        QCOMPARE(err->status(), std::optional<int>(status));
        QCOMPARE(err->statusCode(), std::optional<QString>(QString::number(status)));
        // raise() keeps the concrete type.
        bool caughtAsRetryable = false;
        try {
            err->raise();
        } catch (const AuthRetryableFetchError &) {
            caughtAsRetryable = true;
        } catch (const AuthApiError &) {
        }
        QCOMPARE(caughtAsRetryable, type == QLatin1String("AuthRetryableFetchError"));
    }

    void restQueryStrings_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("query");
        QTest::newRow("select list") << "select" << QByteArray("select=id%2Cname&user_id=eq.abc");
        QTest::newRow("blank and comma in eq") << "eq-space" << QByteArray("select=*&name=eq.a+b%2Cc");
        QTest::newRow("in with reserved") << "in" << QByteArray("select=*&id=in.%28%22a%2Cb%22%2Cc%2C%22x.y%22%2C%22t%3A1%22%2C%22say+%5C%22hi%5C%22%22%2C3%29");
        QTest::newRow("is null / true") << "is" << QByteArray("select=*&deleted_at=is.null&ok=is.true");
        QTest::newRow("order nulls") << "order" << QByteArray("select=*&order=created_at.desc.nullslast%2Cname.asc.nullsfirst%2Cid.asc");
        QTest::newRow("range") << "range" << QByteArray("select=*&offset=20&limit=10");
        QTest::newRow("or twice") << "or" << QByteArray("select=*&or=%28status.eq.done%2Cid.gt.5%29&or=%28a.is.null%2Cb.lt.2%29");
        QTest::newRow("not") << "not" << QByteArray("select=*&status=not.eq.done&id=not.in.%281%2C2%29");
        QTest::newRow("like") << "like" << QByteArray("select=*&name=like.%25foo*&mail=ilike.*%40EXAMPLE.com");
        QTest::newRow("numbers and bools") << "numbers" << QByteArray("select=*&size=gt.1.5&n=gte.10&m=lt.-2&k=lte.0&flag=eq.true&x=neq.false");
        QTest::newRow("unicode") << "unicode" << QByteArray("select=*&name=eq.%C3%A9t%C3%A9");
        QTest::newRow("upsert") << "upsert" << QByteArray("on_conflict=id&columns=%22id%22%2C%22name%22%2C%22extra%22&select=*");
        QTest::newRow("delete") << "delete" << QByteArray("id=eq.7&user_id=eq.u");
    }
    void restQueryStrings()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, query);
        auto client = makeClient();
        PostgrestBuilder b = client->from(QStringLiteral("devices"));
        if (kind == QLatin1String("select"))
            b.select(QStringLiteral("id, name")).eq(QStringLiteral("user_id"), QStringLiteral("abc"));
        else if (kind == QLatin1String("eq-space"))
            b.select().eq(QStringLiteral("name"), QStringLiteral("a b,c"));
        else if (kind == QLatin1String("in"))
            b.select().in(QStringLiteral("id"), QJsonArray{QStringLiteral("a,b"), QStringLiteral("c"), QStringLiteral("x.y"),
                                                           QStringLiteral("t:1"), QStringLiteral("say \"hi\""), 3});
        else if (kind == QLatin1String("is"))
            b.select().is(QStringLiteral("deleted_at"), QJsonValue::Null).is(QStringLiteral("ok"), true);
        else if (kind == QLatin1String("order"))
            b.select()
                .order(QStringLiteral("created_at"), {.ascending = false, .nullsFirst = false})
                .order(QStringLiteral("name"), {.ascending = true, .nullsFirst = true})
                .order(QStringLiteral("id"));
        else if (kind == QLatin1String("range"))
            b.select().range(20, 29);
        else if (kind == QLatin1String("or"))
            b.select().or_(QStringLiteral("status.eq.done,id.gt.5")).or_(QStringLiteral("a.is.null,b.lt.2"));
        else if (kind == QLatin1String("not"))
            b.select().not_(QStringLiteral("status"), QStringLiteral("eq"), QStringLiteral("done"))
                .not_(QStringLiteral("id"), QStringLiteral("in"), QStringLiteral("(1,2)"));
        else if (kind == QLatin1String("like"))
            b.select().like(QStringLiteral("name"), QStringLiteral("%foo*")).ilike(QStringLiteral("mail"), QStringLiteral("*@EXAMPLE.com"));
        else if (kind == QLatin1String("numbers"))
            b.select().gt(QStringLiteral("size"), 1.5).gte(QStringLiteral("n"), 10).lt(QStringLiteral("m"), -2)
                .lte(QStringLiteral("k"), 0).eq(QStringLiteral("flag"), true).neq(QStringLiteral("x"), false);
        else if (kind == QLatin1String("unicode"))
            b.select().eq(QStringLiteral("name"), QStringLiteral("été"));
        else if (kind == QLatin1String("upsert"))
            b.upsert(QJsonArray{QJsonObject{{"id", 1}, {"name", "a"}}, QJsonObject{{"id", 2}, {"extra", true}}}, QStringLiteral("id"))
                .select();
        else if (kind == QLatin1String("delete"))
            b.delete_().eq(QStringLiteral("id"), 7).eq(QStringLiteral("user_id"), QStringLiteral("u"));
        const QUrl url = b.url();
        QCOMPARE(url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemovePath).mid(1), query);
        QCOMPARE(url.path(), QStringLiteral("/rest/v1/devices"));
    }

    void restHeadersAndBodies()
    {
        auto client = makeClient();
        {
            auto b = client->from(QStringLiteral("t")).insert(QJsonObject{{"a", 1}}).select();
            QCOMPARE(b.method(), QByteArray("POST"));
            QCOMPARE(b.body(), QByteArray(R"({"a":1})"));
            const auto h = b.requestHeaders();
            QVERIFY(h.contains(qMakePair(QByteArray("Prefer"), QByteArray("return=representation"))));
            QVERIFY(h.contains(qMakePair(QByteArray("Content-Type"), QByteArray("application/json"))));
        }
        {
            auto b = client->from(QStringLiteral("t")).upsert(QJsonObject{{"a", 1}}, {}, true).single();
            const auto h = b.requestHeaders();
            QVERIFY(h.contains(qMakePair(QByteArray("Prefer"), QByteArray("resolution=ignore-duplicates"))));
            QVERIFY(h.contains(qMakePair(QByteArray("Accept"), QByteArray("application/vnd.pgrst.object+json"))));
        }
        {
            // A minimal write asks for nothing back.
            auto b = client->from(QStringLiteral("t")).update(QJsonObject{{"a", 2}}).eq(QStringLiteral("id"), 1);
            QCOMPARE(b.method(), QByteArray("PATCH"));
            for (const auto &[name, value] : b.requestHeaders())
                QVERIFY2(name != "Prefer", value.constData());
        }
        {
            // maybeSingle() on a read fetches a list (checked on arrival).
            auto b = client->from(QStringLiteral("t")).select().maybeSingle().count();
            const auto h = b.requestHeaders();
            QVERIFY(h.contains(qMakePair(QByteArray("Accept"), QByteArray("application/json"))));
            QVERIFY(h.contains(qMakePair(QByteArray("Prefer"), QByteArray("count=exact"))));
            QVERIFY(h.contains(qMakePair(QByteArray("Accept-Profile"), QByteArray("public"))));
        }
        {
            auto b = client->rpc(QStringLiteral("dud_update_device"), QJsonObject{{"p_device_id", "x"}});
            QCOMPARE(b.method(), QByteArray("POST"));
            QCOMPARE(b.url().path(), QStringLiteral("/rest/v1/rpc/dud_update_device"));
            QCOMPARE(b.body(), QByteArray(R"({"p_device_id":"x"})"));
        }
    }

    void clientAddressesAndKeys()
    {
        auto client = makeClient();
        QCOMPARE(client->projectRef(), QStringLiteral("abcd"));
        QCOMPARE(client->auth().storageKey(), QStringLiteral("sb-abcd-auth-token"));
        QCOMPARE(client->storage().from(QStringLiteral("bug-reports")).getPublicUrl(QStringLiteral("/u1//a b.png")).toString(QUrl::FullyEncoded),
                 QStringLiteral("https://abcd.example.co/storage/v1/object/public/bug-reports/u1/a%20b.png"));
        QCOMPARE(client->functions().baseUrl().toString(), QStringLiteral("https://abcd.example.co/functions/v1"));
        const auto headers = client->headers();
        QVERIFY(headers.contains(qMakePair(QByteArray("apikey"), QByteArray("anon-key"))));

        SupabaseClientOptions local;
        local.auth.persistSession = false;
        SupabaseClient loopback(QUrl(QStringLiteral("http://localhost:54321/")), QStringLiteral("k"), local);
        QCOMPARE(loopback.auth().storageKey(), QStringLiteral("sb-localhost-auth-token"));
        QCOMPARE(loopback.from(QStringLiteral("x")).url().path(), QStringLiteral("/rest/v1/x"));
    }

    void clientRefusesBadSettings()
    {
        SupabaseClientOptions noStore;   // persistence on, no store
        QVERIFY_THROWS_EXCEPTION(velmora::Error, SupabaseClient(QUrl(QStringLiteral("https://a.b")), QStringLiteral("k"), noStore));
        SupabaseClientOptions ok;
        ok.auth.persistSession = false;
        QVERIFY_THROWS_EXCEPTION(velmora::Error, SupabaseClient(QUrl(QStringLiteral("file:///etc/passwd")), QStringLiteral("k"), ok));
        QVERIFY_THROWS_EXCEPTION(velmora::Error, SupabaseClient(QUrl(QStringLiteral("https://a.b")), QString(), ok));
    }

    void restErrorBodies()
    {
        const auto e = PostgrestError::fromResponse(
            406, R"({"code":"PGRST116","message":"Cannot coerce the result to a single JSON object","details":"The result contains 0 rows","hint":null})");
        QCOMPARE(e.code(), QStringLiteral("PGRST116"));
        QCOMPARE(e.details(), QStringLiteral("The result contains 0 rows"));
        QCOMPARE(e.hint(), QString());
        QCOMPARE(e.status(), 406);
        const auto plain = PostgrestError::fromResponse(502, "Bad Gateway");
        QCOMPARE(plain.message(), QStringLiteral("Bad Gateway"));
        QCOMPARE(plain.code(), QString());
    }

    void storageErrorBodies()
    {
        const auto dup = StorageError::fromResponse(
            400, R"({"statusCode":"409","code":"ResourceAlreadyExists","error":"Duplicate","message":"The resource already exists"})");
        QCOMPARE(dup.statusCode(), QStringLiteral("409"));
        QCOMPARE(dup.httpStatus(), 400);
        QCOMPARE(dup.code(), QStringLiteral("ResourceAlreadyExists"));
        QCOMPARE(dup.message(), QStringLiteral("The resource already exists"));
        const auto numeric = StorageError::fromResponse(404, R"({"statusCode":404,"error":"not_found"})");
        QCOMPARE(numeric.statusCode(), QStringLiteral("404"));
        QCOMPARE(numeric.message(), QStringLiteral("not_found"));
    }

    void functionErrorKeepsBody()
    {
        const FunctionsHttpError e(400, R"({"error":"Invalid code"})");
        QCOMPARE(e.status(), 400);
        QCOMPARE(e.json().toObject().value(u"error").toString(), QStringLiteral("Invalid code"));
        QVERIFY(FunctionsHttpError(500, "oops").json().isNull());
    }

    // One reading of a refused function call for every caller: the body's
    // `error` text, else the caller's wording for an object without one,
    // else the wording for an unreadable body (or the first when none).
    void functionRefusalReading_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withUnreadable");
        QTest::addColumn<QString>("expected");
        QTest::newRow("error text") << QByteArray(R"({"error":"Invalid code"})") << true << "Invalid code";
        QTest::newRow("empty error text") << QByteArray(R"({"error":""})") << true << "";
        QTest::newRow("object without error") << QByteArray(R"({"message":"boom"})") << true << "Failed";
        QTest::newRow("error not text") << QByteArray(R"({"error":5})") << true << "Failed: unreadable";
        QTest::newRow("error null") << QByteArray(R"({"error":null})") << true << "Failed: unreadable";
        QTest::newRow("not json") << QByteArray("<html>no</html>") << true << "Failed: unreadable";
        QTest::newRow("array") << QByteArray("[1]") << true << "Failed: unreadable";
        QTest::newRow("empty body") << QByteArray() << true << "Failed: unreadable";
        QTest::newRow("not json, no second wording") << QByteArray("oops") << false << "Failed";
        QTest::newRow("error not text, no second wording") << QByteArray(R"({"error":{}})") << false << "Failed";
    }

    void functionRefusalReading()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, withUnreadable);
        QFETCH(QString, expected);
        const std::optional<QString> unreadable = withUnreadable ? std::optional(QStringLiteral("Failed: unreadable")) : std::nullopt;
        QCOMPARE(refusalMessage(body, QStringLiteral("Failed"), unreadable), expected);
        // The thrown error of a function call reads its body the same way.
        QCOMPARE(FunctionsHttpError(400, body).refusalMessage(QStringLiteral("Failed"), unreadable), expected);
    }

    void functionRefusalStatusTexts()
    {
        QCOMPARE(refusalStatusText(401), QStringLiteral("Authentication failed"));
        QCOMPARE(refusalStatusText(403), QStringLiteral("Access denied"));
        for (int status : {400, 404, 500, 502})
            QCOMPARE(refusalStatusText(status), QStringLiteral("Server error"));
    }
};

QTEST_GUILESS_MAIN(TestBackendWire)
#include "tst_backend_wire.moc"
