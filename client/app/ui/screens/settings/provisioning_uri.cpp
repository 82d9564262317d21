#include "app/ui/screens/settings/provisioning_uri.h"

#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace velmora::app::settings {

namespace {

// Characters a URI path holds as they are (RFC 3986 pchar and "/").
bool pathSafe(QChar c)
{
    static const QString extra = QStringLiteral("-._~!$&'()*+,;=:@/");
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || extra.contains(c);
}

bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Percent-encodes what a path may not hold; escapes already present stay.
QString encodePath(const QString &path)
{
    QString out;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        // A "%" stays as it is only when two hex digits follow it, so "%41" passes unchanged while
        // "%zz" becomes "%25zz".
        if (pathSafe(c) || (c == u'%' && i + 2 < path.size() && isHex(path.at(i + 1)) && isHex(path.at(i + 2)))) {
            out.append(c);
            continue;
        }
        // Other characters are written as their UTF-8 bytes in uppercase hex, so a space becomes
        // %20 and "é" becomes %C3%A9.
        for (const char byte : QString(c).toUtf8())
            out += QStringLiteral("%%1").arg(uint(uchar(byte)), 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

// A query name or value, blanks as "+".
QString encodeQueryComponent(const QString &text)
{
    // toPercentEncoding leaves only letters, digits and -._~ unescaped, so "a b" gives "a+b" and a
    // literal "+" gives "%2B".
    return QString::fromLatin1(QUrl::toPercentEncoding(text).replace("%20", "+"));
}

// The path of a URI exactly as written: after the authority, before "?" or "#".
QString rawPath(const QString &uri)
{
    const qsizetype scheme = uri.indexOf(QStringLiteral("://"));
    if (scheme < 0)
        return {};
    const qsizetype start = uri.indexOf(QLatin1Char('/'), scheme + 3);
    if (start < 0)
        return {};
    qsizetype end = uri.size();
    for (const QChar stop : {QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = uri.indexOf(stop, start);
        if (at >= 0 && at < end)
            end = at;
    }
    return uri.mid(start, end - start);
}

} // namespace

QString modifyTotpUri(const QString &uri, const QString &email)
{
    // Strict parsing rejects malformed escapes. A URI that is invalid, or not otpauth with host
    // totp, comes back as given.
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("otpauth") || url.host() != QLatin1String("totp"))
        return uri;
    QString label = rawPath(uri);
    if (label.startsWith(QLatin1Char('/')))
        label.remove(0, 1);
    // Only the text after the first colon is kept as the account. "Old:bob%40x.org" becomes
    // "bob%40x.org", still encoded, and encodePath keeps that escape.
    const qsizetype colon = label.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        label = label.mid(colon + 1);
    // An empty account falls back to email, which is not yet encoded; encodePath encodes it below.
    if (label.isEmpty())
        label = email;
    const QUrlQuery query(url);
    auto param = [&](const QString &name, const QString &fallback) {
        return query.hasQueryItem(name) ? query.queryItemValue(name, QUrl::FullyDecoded) : fallback;
    };
    const QString secret = param(QStringLiteral("secret"), QString());
    // Each default is written out only when the value differs from it, so period=30 is dropped and
    // period=60 is kept.
    const QString period = param(QStringLiteral("period"), QStringLiteral("30"));
    const QString digits = param(QStringLiteral("digits"), QStringLiteral("6"));
    const QString algorithm = param(QStringLiteral("algorithm"), QStringLiteral("SHA1"));
    // The secret always comes first, and the issuer is always replaced by the fixed name, whatever
    // the input carried.
    QStringList pairs{QStringLiteral("secret=") + encodeQueryComponent(secret), QStringLiteral("issuer=Velmora")};
    if (period != QLatin1String("30"))
        pairs << QStringLiteral("period=") + encodeQueryComponent(period);
    if (digits != QLatin1String("6"))
        pairs << QStringLiteral("digits=") + encodeQueryComponent(digits);
    if (algorithm != QLatin1String("SHA1"))
        pairs << QStringLiteral("algorithm=") + encodeQueryComponent(algorithm);
    return QStringLiteral("otpauth://totp/") + encodePath(QStringLiteral("Velmora:") + label) + QLatin1Char('?')
        + pairs.join(QLatin1Char('&'));
}

} // namespace velmora::app::settings
