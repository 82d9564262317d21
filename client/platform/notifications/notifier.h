#pragma once

// Desktop notifications behind a small interface: the desktop's notification
// server in the program (FreedesktopNotifier), a recording fake in tests.
//
// A notification carries a payload text that never leaves this process: the
// notifier keeps it by the id the notification server gave, hands it back
// when the notification is clicked (`activated`), and forgets it when the
// server reports the notification closed.

#include <QHash>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace velmora::notifications {

struct ServerInformation {
    QString name;
    QString vendor;
    QString version;
    QString specVersion;
};

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Notifier() override;

    // Whether a notification server answers (our notification "permission"),
    // with what it says about itself; none when nobody answers.
    virtual QCoro::Task<std::optional<ServerInformation>> serverInformation() = 0;

    // Shows one notification with a click action; answers the id the server
    // gave it, none when it could not be shown.
    virtual QCoro::Task<std::optional<quint32>> notify(QString title, QString body, QString payload) = 0;

    // Payloads of the notifications that are still open, by server id.
    int openCount() const { return static_cast<int>(m_payloads.size()); }

signals:
    // A notification was clicked; `payload` is the text it was shown with.
    void activated(quint32 id, const QString &payload);

protected:
    // For implementations: record a shown notification, and report what the
    // server says happened to one.
    void remember(quint32 id, const QString &payload);
    void actionInvoked(quint32 id, const QString &actionKey);
    void notificationClosed(quint32 id);

private:
    QHash<quint32, QString> m_payloads;
};

} // namespace velmora::notifications
