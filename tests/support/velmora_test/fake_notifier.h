#pragma once

// A notifier that records what it is asked to show and lets a test click.
// Ids are handed out by the "server" (from 7 up), as a notification server does.

#include "platform/notifications/notifier.h"

#include <QList>

namespace velmora::test_support {

class FakeNotifier : public velmora::notifications::Notifier {
public:
    struct Shown {
        quint32 id;
        QString title;
        QString body;
        QString payload;
    };
    QList<Shown> shown;
    bool serverAnswers = true;
    quint32 nextId = 7;

    QCoro::Task<std::optional<velmora::notifications::ServerInformation>> serverInformation() override
    {
        if (!serverAnswers)
            co_return std::nullopt;
        co_return velmora::notifications::ServerInformation{QStringLiteral("fake"), QStringLiteral("tests"), QStringLiteral("1"), QStringLiteral("1.2")};
    }
    QCoro::Task<std::optional<quint32>> notify(QString title, QString body, QString payload) override
    {
        if (!serverAnswers)
            co_return std::nullopt;
        const quint32 id = nextId++;
        remember(id, payload);
        shown.append({id, title, body, payload});
        co_return id;
    }
    void click(quint32 id) { actionInvoked(id, QStringLiteral("default")); }
    void close(quint32 id) { notificationClosed(id); }
};

} // namespace velmora::test_support
