#pragma once

#include "platform/core/clock.h"
#include "platform/ui/theme.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <deque>
#include <functional>
#include <optional>

namespace velmora::ui {

enum class SnackKind {
    Plain,    // the theme's default bar
    Success,  // green
    Failure,  // the theme's error colour
    Notice,   // neutral notice colour
};

struct SnackBarAction {
    QString label;
    std::function<void()> onPressed;
};

struct SnackBar {
    QString text;                       // always shown as plain text
    SnackKind kind = SnackKind::Plain;
    std::optional<QColor> background;   // overrides the kind's colour
    int durationMs = 4000;
    std::optional<SnackBarAction> action;
};

// The snack bars of one host (the application view): one bar at a time at the
// bottom of the host, further bars queue behind it. A bar leaves after its
// duration, when hidden (a short exit, then the next bar), when removed (at
// once) or when its action is pressed.
class SnackBars : public QObject {
    Q_OBJECT
public:
    explicit SnackBars(QWidget *host, Clock &clock = Clock::system());
    ~SnackBars() override;

    // The snack bars installed on widget or on its nearest ancestor; null
    // when none.
    static SnackBars *of(const QWidget *widget);

    void show(SnackBar bar);
    void showText(const QString &text, SnackKind kind = SnackKind::Plain) { show(SnackBar{text, kind}); }
    void hideCurrent();    // exit animation, then the next queued bar
    void removeCurrent();  // at once, then the next queued bar
    void clearQueue();     // drops the bars waiting behind the current one

    bool hasCurrent() const { return m_current.has_value(); }
    QString currentText() const;
    QColor currentBackground() const;
    QWidget *currentWidget() const { return m_widget; }
    int queued() const { return int(m_queue.size()); }

    // The bar colour for a kind in the current theme.
    static QColor colorFor(SnackKind kind);
    static constexpr int kExitMs = 250;

signals:
    void barShown(const QString &text);
    void barClosed(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showNext();
    void closeCurrent();
    void place();

    QPointer<QWidget> m_host;
    Clock &m_clock;
    std::deque<SnackBar> m_queue;
    std::optional<SnackBar> m_current;
    QPointer<QWidget> m_widget;
    quint64 m_generation = 0;
    bool m_exiting = false;
};

} // namespace velmora::ui
