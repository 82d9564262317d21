/*
 * Turns a caught C++ exception into a crash-reporting envelope and posts it in the background.
 * captureException starts an ExceptionDescription from the exception's demangled type and what(),
 * lets describeException refine it, parses the text stack trace into Frames and builds the event
 * JSON with a redacted message, the user and the options. beforeSend may then replace or drop the
 * event, and the result is wrapped with any screenshot and view-hierarchy attachments into one
 * envelope. initialize must run first: the DSN it parses is what every capture and send relies on,
 * and without one capture answers an empty id. send starts one coroutine per envelope, counting it
 * in m_pending until the answer and then emitting eventSent.
 */
#include "platform/crash/crash_reporter.h"

#include "platform/http/http_client.h"

#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QUuid>
#include <QWidget>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace velmora::crash {

namespace {

// The name and version go out three ways: in the event's sdk object, in the envelope header and in
// the auth header's client field.
const QString kSdkName = QStringLiteral("velmora.crash");
const QString kSdkVersion = QStringLiteral("1.0.0");

// UTC with milliseconds, used for both the event timestamp and the envelope's sent_at.
QString nowIso()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QJsonObject sdkObject()
{
    return {{QStringLiteral("name"), kSdkName}, {QStringLiteral("version"), kSdkVersion}};
}

QByteArray compactJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Writes one envelope item: the header as one compact JSON line with length set to the payload's
// byte count, then the payload and a newline. A 5-byte payload gets "length":5. The header is
// taken by value, so the insert leaves the caller's object alone.
void appendItem(QByteArray &out, QJsonObject header, const QByteArray &payload)
{
    header.insert(QStringLiteral("length"), payload.size());
    out += compactJson(header);
    out += '\n';
    out += payload;
    out += '\n';
}

// Recurses through the widget tree. Only QWidget children are descended into, and other QObject
// children are skipped. identifier appears only for a non-empty object name, alpha only for
// top-level windows, and children only when there is at least one child widget.
QJsonObject hierarchyNode(const QWidget *w)
{
    QJsonObject node{
        {QStringLiteral("type"), QString::fromLatin1(w->metaObject()->className())},
        {QStringLiteral("x"), w->x()},
        {QStringLiteral("y"), w->y()},
        {QStringLiteral("width"), w->width()},
        {QStringLiteral("height"), w->height()},
        {QStringLiteral("visible"), w->isVisible()},
    };
    if (!w->objectName().isEmpty())
        node.insert(QStringLiteral("identifier"), w->objectName());
    if (w->isWindow())
        node.insert(QStringLiteral("alpha"), w->windowOpacity());
    QJsonArray children;
    for (const QObject *child : w->children()) {
        if (const auto *cw = qobject_cast<const QWidget *>(child))
            children.append(hierarchyNode(cw));
    }
    if (!children.isEmpty())
        node.insert(QStringLiteral("children"), children);
    return node;
}

void parseLocation(const QString &loc, Frame &frame)
{
    static const QRegularExpression withLine(QStringLiteral("^(.*?):(\\d+)(?::(\\d+))?$"));
    const auto m = withLine.match(loc.trimmed());
    if (m.hasMatch()) {
        frame.file = m.captured(1);
        frame.line = m.captured(2).toInt();
        frame.column = m.captured(3).toInt();
    } else {
        // Text with no trailing :number, such as a module path, is kept whole as the file.
        frame.file = loc.trimmed();
    }
}

} // namespace

// ------------------------------------------------------------------- DSN

std::optional<Dsn> Dsn::parse(const QString &text)
{
    // Answers nullopt unless the text is a strict http or https URL with a public key as user
    // name, a host, no query or fragment, and a last path segment made of letters, digits, '_' or
    // '-'.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    Dsn dsn;
    dsn.scheme = url.scheme().toLower();
    if (dsn.scheme != QLatin1String("http") && dsn.scheme != QLatin1String("https"))
        return std::nullopt;
    dsn.publicKey = url.userName(QUrl::FullyDecoded);
    dsn.secretKey = url.password(QUrl::FullyDecoded);
    dsn.host = url.host();
    // -1 means no explicit port; envelopeUrl then leaves the port out, so the scheme's default
    // applies.
    dsn.port = url.port(-1);
    if (dsn.publicKey.isEmpty() || dsn.host.isEmpty() || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return std::nullopt;
    dsn.projectId = path.mid(slash + 1);
    dsn.path = path.left(slash);
    static const QRegularExpression projectRe(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (!projectRe.match(dsn.projectId).hasMatch())
        return std::nullopt;
    // The trimmed original is kept because buildEnvelope copies it into the envelope header.
    dsn.text = trimmed;
    return dsn;
}

QUrl Dsn::envelopeUrl() const
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host);
    if (port >= 0)
        url.setPort(port);
    // Path "/pre" with project "42" gives /pre/api/42/envelope/. An empty path gives
    // /api/42/envelope/.
    url.setPath(path + QStringLiteral("/api/") + projectId + QStringLiteral("/envelope/"));
    return url;
}

QByteArray Dsn::authHeader() const
{
    QByteArray h = "Sentry sentry_version=7, sentry_client=" + kSdkName.toUtf8() + '/' + kSdkVersion.toUtf8()
        + ", sentry_key=" + publicKey.toUtf8();
    // The secret is appended only when the DSN carried a password part.
    if (!secretKey.isEmpty())
        h += ", sentry_secret=" + secretKey.toUtf8();
    return h;
}

// ---------------------------------------------------------- stack traces

QList<Frame> parseStackTrace(const QString &text)
{
    // These prefixes are stripped from each line in turn: a "#n " frame number, a "0x… in "
    // address and a leading "at ".
    static const QRegularExpression number(QStringLiteral("^#\\d+\\s+"));
    static const QRegularExpression address(QStringLiteral("^0x[0-9A-Fa-f]+\\s+in\\s+"));
    static const QRegularExpression atPrefix(QStringLiteral("^at\\s+"));
    // Matches "func(args) at file.cpp:12". The location must be one whitespace-free file:line
    // token at the end, and everything before its " at " is the function.
    static const QRegularExpression gdbLocation(QStringLiteral("^(.*?)\\s+at\\s+(\\S+:\\d+)$"));

    QList<Frame> frames;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("<asynchronous")))
            continue;
        line.remove(number);
        line.remove(address);
        line.remove(atPrefix);
        line = line.trimmed();

        Frame frame;
        const auto gdb = gdbLocation.match(line);
        if (gdb.hasMatch()) {
            frame.function = gdb.captured(1).trimmed();
            parseLocation(gdb.captured(2), frame);
        } else if (line.startsWith(QLatin1Char('('))) {
            parseLocation(line.mid(1, line.endsWith(QLatin1Char(')')) ? line.size() - 2 : line.size() - 1), frame);
        } else if (line.endsWith(QLatin1Char(')')) && line.contains(QLatin1String(" ("))) {
            const qsizetype open = line.lastIndexOf(QLatin1String(" ("));
            frame.function = line.left(open).trimmed();
            parseLocation(line.mid(open + 2, line.size() - open - 3), frame);
        } else {
            // Anything else, such as "Class::method()", is a bare function name with no location.
            frame.function = line;
        }
        frames.append(frame);
    }
    return frames;
}

namespace {

QString demangle(const char *name)
{
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence std::free. On failure status is non-zero, and
    // the input name is answered unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && out ? out.get() : name);
}

} // namespace

QString currentStackTrace(int skip)
{
    // At most 128 frames are captured, so deeper stacks lose their oldest frames.
    void *addresses[128];
    const int count = backtrace(addresses, 128);
    // backtrace_symbols returns one malloc'd block holding both the pointer array and the strings,
    // so a single free releases it. A null answer gives an empty trace.
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(addresses, count), &std::free);
    if (!symbols)
        return {};
    // Each symbol reads "module(mangled+0x12) [0xaddress]" or "module(+0x12) [...]".
    static const QRegularExpression shape(QStringLiteral("^(.*)\\(([^+)]*)(?:\\+[^)]*)?\\)\\s*\\[[^\\]]*\\]$"));
    QStringList lines;
    // Frame 0 is this function itself, hence the start at 1 plus skip.
    for (int i = 1 + skip; i < count; ++i) {
        const QString raw = QString::fromLocal8Bit(symbols.get()[i]);
        const auto m = shape.match(raw);
        // A symbol that does not match the expected shape is kept whole as the module, with no
        // function.
        const QString module = m.hasMatch() ? m.captured(1) : raw;
        const QString mangled = m.hasMatch() ? m.captured(2) : QString();
        const QString function = mangled.isEmpty() ? QString() : demangle(mangled.toUtf8().constData());
        // Frames are renumbered from 0 after skipping. A missing function yields "#2 (libc.so.6)",
        // which parseStackTrace reads as a location-only frame.
        lines << QStringLiteral("#%1 %2(%3)").arg(lines.size()).arg(function.isEmpty() ? QString() : function + QLatin1Char(' '), module);
    }
    return lines.join(QLatin1Char('\n'));
}

// -------------------------------------------------------------- reporter

CrashReporter &CrashReporter::instance()
{
    // Created on first call and never deleted, so the reference stays valid for the rest of the
    // process.
    static CrashReporter *reporter = new CrashReporter();
    return *reporter;
}

CrashReporter::CrashReporter(QObject *parent)
    : QObject(parent)
{
}

CrashReporter::~CrashReporter() = default;

bool CrashReporter::initialize(Options options)
{
    // Each call replaces all options and parses the DSN again. A failed parse turns reporting off
    // even if an earlier call had turned it on.
    m_options = std::move(options);
    m_dsn = Dsn::parse(m_options.dsn);
    if (m_options.debug) {
        if (m_dsn)
            qDebug().noquote() << "[crash] reporting to" << m_dsn->envelopeUrl().toString();
        else
            qDebug().noquote() << "[crash] reporting off:" << (m_options.dsn.trimmed().isEmpty() ? "no DSN" : "malformed DSN");
    }
    return m_dsn.has_value();
}

void CrashReporter::setUser(const QString &id, const QString &email)
{
    m_user = User{id, email};
}

void CrashReporter::clearUser()
{
    m_user.reset();
}

QString CrashReporter::typeName(const std::exception &exception)
{
    return demangle(typeid(exception).name());
}

QString CrashReporter::redactSecrets(const QString &text)
{
    // A credential: 8+ token characters, not all lower-case letters (so that
    // "Basic information" stays as it is).
    static const QRegularExpression bearer(QStringLiteral(
        "\\b((?i:Bearer|Basic))\\s+(?=[A-Za-z0-9\\-._~+/]*[A-Z0-9\\-._~+/])[A-Za-z0-9\\-._~+/]{8,}=*"));
    static const QRegularExpression jwt(QStringLiteral("\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*"));
    // The key match ignores case. The key and its separator are kept, including an optional quote
    // as in JSON "token": "x", and only the value is replaced, up to a blank, '&', quote, comma,
    // semicolon or '}'.
    static const QRegularExpression param(
        QStringLiteral("\\b(password|passwd|pwd|token|access_token|refresh_token|id_token|provider_token|"
                       "secret|client_secret|api_?key|apikey|code_verifier|authorization)"
                       "(\"?\\s*[=:]\\s*\"?)([^\\s&\",;}]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // \1 keeps the scheme word as written: "bearer abcDEF12345" becomes "bearer [redacted]".
    out.replace(bearer, QStringLiteral("\\1 [redacted]"));
    out.replace(jwt, QStringLiteral("[redacted]"));
    // Example: "token=abc123&x=1" becomes "token=[redacted]&x=1".
    out.replace(param, QStringLiteral("\\1\\2[redacted]"));
    return out;
}

QJsonObject CrashReporter::buildEvent(const ExceptionDescription &description, const QList<Frame> &frames) const
{
    // Of the description's fields, only the message passes through redactSecrets.
    QJsonObject exception{
        {QStringLiteral("type"), description.type},
        {QStringLiteral("value"), redactSecrets(description.value)},
    };
    // The mechanism always says handled, and it carries the marker only when describeException set
    // one.
    QJsonObject mechanism{{QStringLiteral("type"), QStringLiteral("generic")}, {QStringLiteral("handled"), true}};
    if (!description.marker.isEmpty())
        mechanism.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("marker"), description.marker}});
    exception.insert(QStringLiteral("mechanism"), mechanism);
    if (!frames.isEmpty()) {
        // The service wants the oldest call first.
        QJsonArray list;
        // Reverse iteration turns the newest-first list around. Empty names and a line or column
        // of 0 mean unknown and are left out of the frame object.
        for (auto it = frames.crbegin(); it != frames.crend(); ++it) {
            QJsonObject f;
            if (!it->function.isEmpty())
                f.insert(QStringLiteral("function"), it->function);
            if (!it->file.isEmpty())
                f.insert(QStringLiteral("filename"), it->file);
            if (it->line > 0)
                f.insert(QStringLiteral("lineno"), it->line);
            if (it->column > 0)
                f.insert(QStringLiteral("colno"), it->column);
            list.append(f);
        }
        exception.insert(QStringLiteral("stacktrace"), QJsonObject{{QStringLiteral("frames"), list}});
    }

    // A fresh random id is drawn on every call, so two captures of the same exception make two
    // events. Environment is always present, while release and dist are added only when non-empty.
    QJsonObject event{
        {QStringLiteral("event_id"), QUuid::createUuid().toString(QUuid::Id128)},
        {QStringLiteral("timestamp"), nowIso()},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), QStringLiteral("error")},
        {QStringLiteral("environment"), m_options.environment},
        {QStringLiteral("sdk"), sdkObject()},
        {QStringLiteral("exception"), QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}}},
    };
    if (!m_options.release.isEmpty())
        event.insert(QStringLiteral("release"), m_options.release);
    if (!m_options.dist.isEmpty())
        event.insert(QStringLiteral("dist"), m_options.dist);
    if (m_user) {
        // Once a user is set its id is always sent, while the email is sent only when non-empty.
        QJsonObject user{{QStringLiteral("id"), m_user->id}};
        if (!m_user->email.isEmpty())
            user.insert(QStringLiteral("email"), m_user->email);
        event.insert(QStringLiteral("user"), user);
    }
    return event;
}

QJsonObject CrashReporter::viewHierarchy(const QWidget *root)
{
    QJsonArray windows;
    // A null root gives an empty windows array, not a missing key.
    if (root)
        windows.append(hierarchyNode(root));
    return {{QStringLiteral("rendering_system"), QStringLiteral("Qt Widgets")}, {QStringLiteral("windows"), windows}};
}

QList<Attachment> CrashReporter::buildAttachments() const
{
    QList<Attachment> out;
    // With no provider, or a provider that answers null, there are no attachments, whatever the
    // options say.
    QWidget *window = m_window ? m_window() : nullptr;
    if (!window)
        return out;
    if (m_options.attachScreenshot) {
        // A null pixmap or a failed PNG encoding drops only the screenshot; the hierarchy may
        // still follow.
        const QPixmap shot = window->grab();
        if (!shot.isNull()) {
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            if (shot.save(&buffer, "PNG"))
                out.append({QStringLiteral("screenshot.png"), QStringLiteral("image/png"), {}, png});
        }
    }
    if (m_options.attachViewHierarchy) {
        // The attachment type marks this item as the event's view hierarchy. The screenshot's is
        // empty, so the header omits the field.
        out.append({QStringLiteral("view-hierarchy.json"), QStringLiteral("application/json"),
                    QStringLiteral("event.view_hierarchy"), compactJson(viewHierarchy(window))});
    }
    return out;
}

QByteArray CrashReporter::buildEnvelope(const QJsonObject &event, const QList<Attachment> &attachments, const Dsn &dsn)
{
    // The header line takes event_id from the event itself, so an id changed by beforeSend shows
    // up here too. The event item follows, then the attachments in list order.
    QByteArray out = compactJson({
        {QStringLiteral("event_id"), event.value(QStringLiteral("event_id"))},
        {QStringLiteral("dsn"), dsn.text},
        {QStringLiteral("sent_at"), nowIso()},
        {QStringLiteral("sdk"), sdkObject()},
    });
    out += '\n';
    appendItem(out, {{QStringLiteral("type"), QStringLiteral("event")}, {QStringLiteral("content_type"), QStringLiteral("application/json")}},
               compactJson(event));
    for (const Attachment &a : attachments) {
        QJsonObject header{
            {QStringLiteral("type"), QStringLiteral("attachment")},
            {QStringLiteral("filename"), a.filename},
            {QStringLiteral("content_type"), a.contentType},
        };
        if (!a.attachmentType.isEmpty())
            header.insert(QStringLiteral("attachment_type"), a.attachmentType);
        appendItem(out, header, a.data);
    }
    return out;
}

QString CrashReporter::captureException(const std::exception &exception, const QString &stackTrace)
{
    // When reporting is off nothing is built, and the empty id is answered.
    if (!m_dsn)
        return {};
    // The try keeps any throw from a callback, parser or builder inside this call. Every failure
    // ends in the empty id.
    try {
        ExceptionDescription description{typeName(exception), QString::fromUtf8(exception.what()), {}};
        if (m_options.describeException)
            m_options.describeException(exception, description);
        QJsonObject event = buildEvent(description, parseStackTrace(stackTrace));
        if (m_options.beforeSend) {
            // The callback sees the finished event with the original exception and trace text in
            // the hint. A returned object replaces the event, and nullopt drops it.
            std::optional<QJsonObject> kept = m_options.beforeSend(event, Hint{&exception, stackTrace});
            if (!kept) {
                if (m_options.debug)
                    qDebug().noquote() << "[crash] event dropped before sending:" << description.type;
                return {};
            }
            event = *kept;
        }
        // Read after beforeSend so the answered id is the one in the sent envelope.
        const QString eventId = event.value(QStringLiteral("event_id")).toString();
        // Attachments are built at this moment, so the screenshot shows the window as it is when
        // capture runs.
        send(eventId, buildEnvelope(event, buildAttachments(), *m_dsn));
        return eventId;
    } catch (const std::exception &e) {
        if (m_options.debug)
            qDebug().noquote() << "[crash] could not report:" << e.what();
    } catch (...) {
    }
    return {};
}

void CrashReporter::send(const QString &eventId, QByteArray envelope)
{
    http::Request request;
    request.method = "POST";
    request.url = m_dsn->envelopeUrl();
    request.setHeader("Content-Type", "application/x-sentry-envelope");
    request.setHeader("X-Sentry-Auth", m_dsn->authHeader());
    request.body = std::move(envelope);
    // A 30-second total limit bounds each send.
    request.totalTimeoutMs = 30000;

    // Raised here and lowered only when the coroutine finishes while the reporter still exists.
    ++m_pending;
    // The coroutine outlives this call, so it takes its data by value and the reporter through a
    // QPointer. If the reporter is gone when the answer arrives, it stops without touching it.
    auto run = [](QPointer<CrashReporter> self, QString id, http::Request req, bool debug) -> QCoro::Task<void> {
        // Stays 0 if the send throws, and eventSent then reports 0.
        int status = 0;
        try {
            const http::Response response = co_await http::HttpClient::instance().send(std::move(req));
            status = response.status;
        } catch (const std::exception &e) {
            if (debug)
                qDebug().noquote() << "[crash] sending" << id << "failed:" << e.what();
        }
        if (!self)
            co_return;
        --self->m_pending;
        if (debug)
            qDebug().noquote() << "[crash] event" << id << "answered" << status;
        emit self->eventSent(id, status);
    };
    // The task is not awaited. send returns while the request is in flight, and the coroutine
    // completes on its own.
    run(QPointer<CrashReporter>(this), eventId, std::move(request), m_options.debug);
}

} // namespace velmora::crash
