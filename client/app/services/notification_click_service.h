#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <optional>

namespace velmora::app {

// Routing of clicks on desktop notifications. The click handling itself
// (payload reading, quick-open entries, texts to copy) comes with the
// notification payload work; this holds the service's streams and fields.
class NotificationClickService : public QObject {
    Q_OBJECT

public:
    static NotificationClickService &instance();

    // The view context: none until the application view sets it after its
    // first frame. While it is none, a plain-payload click is kept as the
    // stored entry instead of being emitted.
    QPointer<QObject> context;

    // The history entry stored while no context existed.
    std::optional<QVariantMap> storedEntry;

signals:
    // Broadcast stream of quick-open maps (history entries to open).
    void quickOpenStream(const QVariantMap &entry);
    // Broadcast stream of texts to copy.
    void copyTextStream(const QString &text);

private:
    NotificationClickService() = default;
};

} // namespace velmora::app
