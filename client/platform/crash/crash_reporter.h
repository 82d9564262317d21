#pragma once

// Crash reporting: a small client of the crash-reporting service's HTTP
// envelope protocol. An event (one captured exception, with the user, the
// environment and optional attachments) is POSTed as an envelope to
// <scheme>://<host>[:port][/<path>]/api/<project_id>/envelope/ with the
// X-Sentry-Auth header built from the DSN's public key. Sending goes through
// the client's one HTTP layer, in the background; capture never blocks and
// never throws. There is no offline queue: an event that cannot be delivered
// is dropped.
//
// With an empty or malformed DSN reporting is off and nothing is sent.
// Event texts are scrubbed of bearer tokens, JWTs and password/token/secret
// parameters before they leave the process; the view hierarchy carries no
// widget texts.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

class QWidget;

namespace velmora::crash {

// `<scheme>://<public_key>[:<secret_key>]@<host>[:<port>][/<path>]/<project_id>`
struct Dsn {
    QString scheme;
    QString publicKey;
    QString secretKey;
    QString host;
    int port = -1;
    QString path;       // without the project id; "" or "/prefix"
    QString projectId;
    QString text;       // the DSN as given

    // Answers nothing for an empty or malformed DSN.
    static std::optional<Dsn> parse(const QString &text);
    QUrl envelopeUrl() const;
    QByteArray authHeader() const;
};

// One frame of a stack trace. An empty function means the frame has none.
struct Frame {
    QString function;
    QString file;
    int line = 0;
    int column = 0;
};

// Reads a stack trace given as text, one frame a line, newest call first
// ("#0  Class.method (file.cpp:12:3)", "Class::method()", "#3 0x1f in f (a.cpp:4)",
// "(file.cpp:9)" for a frame without a function). Blank lines and
// "<asynchronous suspension>" markers are skipped. Answers newest first.
QList<Frame> parseStackTrace(const QString &text);

// The calling thread's native stack, newest call first, in the form
// parseStackTrace reads ("#0 velmora::app::f() (/path/libApp.so)"). Frames of
// functions without an exported symbol have no function name. `skip` leaves
// out that many frames above the caller.
QString currentStackTrace(int skip = 0);

// What an event says about an exception: its type, its message and an
// optional marker that classifies it for the before-send filter.
struct ExceptionDescription {
    QString type;
    QString value;
    QString marker;
};

struct Attachment {
    QString filename;
    QString contentType;
    QString attachmentType; // "" for a plain attachment
    QByteArray data;
};

// Handed to the before-send callback next to the event.
struct Hint {
    const std::exception *exception = nullptr;
    QString stackTrace;
};

using BeforeSend = std::function<std::optional<QJsonObject>(const QJsonObject &event, const Hint &hint)>;

struct Options {
    QString dsn;
    QString environment = QStringLiteral("production");
    // Share of performance transactions traced; error events are always sent.
    // The client records no transactions of its own.
    double tracesSampleRate = 0.0;
    bool attachScreenshot = false;
    bool attachViewHierarchy = false;
    // The client's own diagnostic output (qDebug lines).
    bool debug = false;
    QString release;    // not sent when empty
    QString dist;       // not sent when empty
    // Called for every event about to be sent; answering nothing drops it.
    BeforeSend beforeSend;
    // Completes the description of a captured exception (prefilled with the
    // demangled C++ type and what()): names the type as reports show it and
    // sets a marker.
    std::function<void(const std::exception &, ExceptionDescription &)> describeException;
};

struct User {
    QString id;
    QString email; // empty: none
};

class CrashReporter : public QObject {
    Q_OBJECT
public:
    // The process-wide client.
    static CrashReporter &instance();
    explicit CrashReporter(QObject *parent = nullptr);
    ~CrashReporter() override;

    // Takes the options. Answers whether reporting is on: false for an empty
    // or malformed DSN (then every capture is a no-op).
    bool initialize(Options options);
    bool isEnabled() const { return m_dsn.has_value(); }
    const Options &options() const { return m_options; }
    std::optional<Dsn> dsn() const { return m_dsn; }

    // Reports one exception. `stackTrace` is its stack trace as text (see
    // parseStackTrace); without one the event has no stack trace. Answers the
    // event id, or an empty text when reporting is off or the before-send
    // callback dropped the event. The envelope is sent in the background;
    // eventSent() tells when that ended.
    QString captureException(const std::exception &exception, const QString &stackTrace = {});

    // The user every later event carries (global scope); at most one.
    void setUser(const QString &id, const QString &email = {});
    void clearUser();
    std::optional<User> user() const { return m_user; }

    // The main window, grabbed for the screenshot and walked for the view
    // hierarchy of each event (when those options are on). May answer null.
    void setWindowProvider(std::function<QWidget *()> provider) { m_window = std::move(provider); }

    // Number of envelopes being sent right now.
    int pendingSends() const { return m_pending; }

    // The parts of an event, public for tests and for the filter's users.
    QJsonObject buildEvent(const ExceptionDescription &description, const QList<Frame> &frames) const;
    QList<Attachment> buildAttachments() const;
    static QByteArray buildEnvelope(const QJsonObject &event, const QList<Attachment> &attachments, const Dsn &dsn);
    // The view hierarchy of `root` in the service's JSON form: types,
    // object names, geometry and visibility only (no texts).
    static QJsonObject viewHierarchy(const QWidget *root);
    // Removes bearer tokens, JWTs and secret-looking parameters from a text.
    static QString redactSecrets(const QString &text);
    // The demangled C++ type of an exception object.
    static QString typeName(const std::exception &exception);

signals:
    // An envelope was sent: the HTTP status, or 0 when no answer came.
    void eventSent(const QString &eventId, int status);

private:
    void send(const QString &eventId, QByteArray envelope);

    Options m_options;
    std::optional<Dsn> m_dsn;
    std::optional<User> m_user;
    std::function<QWidget *()> m_window;
    int m_pending = 0;
};

} // namespace velmora::crash
