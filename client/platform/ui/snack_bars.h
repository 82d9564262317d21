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

// A sign before a bar's text, drawn as a mark in a filled circle.
enum class SnackSign {
    None,
    Check,     // a check mark in a green circle: done
    Cross,     // a cross in a red circle: failed
    Warning,   // an exclamation mark in an orange circle: partly done
    Error,     // an exclamation mark in a red circle: refused
};

struct SnackBarAction {
    QString label;
    std::function<void()> onPressed;
};

struct SnackBar {
    QString text;                       // always shown as plain text
    SnackKind kind = SnackKind::Plain;
    std::optional<QColor> background;   // overrides the kind's colour
    // Ignored for a bar with an action (it stays until its action is
    // pressed, it is dismissed or a waiting bar replaces it) and for a bar
    // of running work.
    int durationMs = 4000;
    std::optional<SnackBarAction> action;
    // A bar of running work: it shows a spinner, or the share done when
    // `progress` is set, and stays until its work ends it (end()); its
    // duration does not apply.
    bool untilEnded = false;
    std::optional<double> progress;
    // A success bar that names none shows the check.
    SnackSign sign = SnackSign::None;
};

using SnackBarId = quint64;

// The snack bars of one host (the application view): one bar at a time at the
// bottom of the host, drawn above the window's dialogs; further bars queue
// behind it. A bar leaves after its duration, when its work ends it, when
// hidden (a short exit, then the next bar), when removed (at once) or when its
// action is pressed; a bar with an action has no duration and a dismiss
// control instead. While a bar waits, the current one leaves after at most
// kQueuedWaitMs; a bar of running work that so gives way comes back after
// the waiting bars unless another bar of running work waits.
class SnackBars : public QObject {
    Q_OBJECT
public:
    explicit SnackBars(QWidget *host, Clock &clock = Clock::system());
    ~SnackBars() override;

    // The snack bars installed on widget or on its nearest ancestor; null
    // when none.
    static SnackBars *of(const QWidget *widget);

    // Queues a bar; answers its id for update() and end().
    SnackBarId show(SnackBar bar);
    SnackBarId showText(const QString &text, SnackKind kind = SnackKind::Plain) { return show(SnackBar{text, kind}); }
    // A bar's text and share done, while it is shown or waits.
    void update(SnackBarId id, const QString &text, std::optional<double> progress = std::nullopt);
    // The bar's work ended: it goes at once, whether shown or waiting.
    void end(SnackBarId id);
    void hideCurrent();    // exit animation, then the next queued bar
    void removeCurrent();  // at once, then the next queued bar
    void clearQueue();     // drops the bars waiting behind the current one

    bool hasCurrent() const { return m_current.has_value(); }
    QString currentText() const;
    QColor currentBackground() const;
    SnackSign currentSign() const;
    QWidget *currentWidget() const { return m_widget; }
    int queued() const { return int(m_queue.size()); }
    // Whether the bar is shown or waits.
    bool isPending(SnackBarId id) const;

    // The bar colour for a kind in the current theme.
    static QColor colorFor(SnackKind kind);
    static constexpr int kExitMs = 250;
    static constexpr int kQueuedWaitMs = 1500;

signals:
    void barShown(const QString &text);
    void barClosed(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Entry {
        SnackBarId id = 0;
        SnackBar bar;
    };
    void showNext();
    void closeCurrent();
    void place();
    void giveWay(quint64 generation);
    void fillCurrent();
    // The shown bar's colours from the theme now in use.
    void styleBar(QWidget *frame);
    void followWindow();

    QPointer<QWidget> m_host;
    QPointer<QWidget> m_window;
    Clock &m_clock;
    std::deque<Entry> m_queue;
    std::optional<Entry> m_current;
    QPointer<QWidget> m_widget;
    quint64 m_generation = 0;
    SnackBarId m_nextId = 0;
    bool m_exiting = false;
    bool m_raisePending = false;
};

} // namespace velmora::ui
