/*
 * Shows one snack bar at a time over a host widget and queues the rest. show() gives each bar an
 * id and queues it. showNext() moves the front entry into m_current, builds its frame on the
 * host's window, styles and places it, and arms its timers. hideCurrent() disables the frame;
 * after kExitMs, removeCurrent() tears it down and shows the next bar. Every timer captures
 * m_generation and does nothing once it has changed, so closing, hiding or showing a bar silences
 * older callbacks. An event filter on the host and its window keeps the bar placed, moves it to a
 * new window and raises it above newly added children.
 */
#include "platform/ui/snack_bars.h"

#include "platform/ui/form_icons.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

namespace velmora::ui {

namespace {

// Colours of the bars that do not come from a theme role.
const QColor kPlainFallback(0xFF323232);
const QColor kSuccessFallback(0xFF4CAF50);
const QColor kNoticeFallback(0xFFFF9800);
const QColor kFailureFallback(0xFFB00020);

// The fallback is used whenever the theme has no valid colour for the role.
QColor themed(ColorRole role, const QColor &fallback)
{
    const QColor c = Style::instance().color(role);
    return c.isValid() ? c : fallback;
}

// A bar's sign: a circle in the sign's hue, lightened or darkened until it
// stands out from the bar, with the mark cut out in the bar's colour.
class SignMark : public QWidget {
public:
    SignMark(SnackSign sign, const QColor &bar, QWidget *parent) : QWidget(parent), m_sign(sign)
    {
        // styleBar finds the sign again by this object name to recolour it after a theme switch.
        setObjectName(QStringLiteral("snackBarSign"));
        setFixedSize(22, 22);
        setProperty("sign", int(sign));
        setBar(bar);
    }

    // The bar's colour, when shown and after a switch of theme.
    void setBar(const QColor &bar)
    {
        m_bar = bar;
        m_circle = readableOn(hueOf(m_sign), bar, kControlContrast);
        setProperty("bar", m_bar);
        setProperty("circle", m_circle);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 1 px inset keeps the antialiased edge from being clipped. The marks are placed as
        // fractions of the radius, and r is 10 for the 22 px widget.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        p.setPen(Qt::NoPen);
        p.setBrush(m_circle);
        p.drawEllipse(box);
        QPen mark(m_bar, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        const QPointF c = box.center();
        const qreal r = box.width() / 2;
        switch (m_sign) {
        case SnackSign::Check:
            // With r = 10 the check runs from 4.2 left and 0.2 below the centre, down to 1.2 left
            // and 3.2 below, then up to 4.5 right and 3 above.
            p.drawPolyline(QPolygonF{{c.x() - r * 0.42, c.y() + r * 0.02}, {c.x() - r * 0.12, c.y() + r * 0.32}, {c.x() + r * 0.45, c.y() - r * 0.3}});
            break;
        case SnackSign::Cross:
            p.drawLine(QPointF(c.x() - r * 0.33, c.y() - r * 0.33), QPointF(c.x() + r * 0.33, c.y() + r * 0.33));
            p.drawLine(QPointF(c.x() + r * 0.33, c.y() - r * 0.33), QPointF(c.x() - r * 0.33, c.y() + r * 0.33));
            break;
        case SnackSign::Warning:
        // Warning and Error draw the same exclamation mark and differ only in the circle's hue
        // from hueOf.
        case SnackSign::Error:
            p.drawLine(QPointF(c.x(), c.y() - r * 0.45), QPointF(c.x(), c.y() + r * 0.1));
            p.drawPoint(QPointF(c.x(), c.y() + r * 0.42));
            break;
        case SnackSign::None:
            break;
        }
    }

private:
    static QColor hueOf(SnackSign sign)
    {
        // Check and Warning have hues of their own; Cross, Error and None share the third.
        return sign == SnackSign::Check ? QColor(0xFF4ADE80) : sign == SnackSign::Warning ? QColor(0xFFFB923C) : QColor(0xFFF87171);
    }

    SnackSign m_sign;
    QColor m_bar;
    QColor m_circle;
};

} // namespace

SnackBars::SnackBars(QWidget *host, Clock &clock) : QObject(host), m_host(host), m_clock(clock)
{
    setObjectName(QStringLiteral("velmoraSnackBars"));
    // A null host gets no filter and no window, and showNext then never shows a bar.
    if (host) {
        host->installEventFilter(this);
        followWindow();
    }
}

void SnackBars::followWindow()
{
    // The bars are drawn on the window, above the dialogs that open over the
    // host. The host may be put into its window after the bars were made,
    // so the window is looked up again whenever the host moves.
    QWidget *window = m_host ? m_host->window() : nullptr;
    if (window == m_window)
        return;
    // When the host is its own window it already carries the filter, so it is neither removed nor
    // installed twice here.
    if (m_window && m_window != m_host)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window && m_window != m_host)
        m_window->installEventFilter(this);
    // A bar that is already shown moves to the new window and is placed again in that window's
    // coordinates.
    if (m_widget && m_window && m_widget->parentWidget() != m_window) {
        m_widget->setParent(m_window);
        place();
        m_widget->show();
        m_widget->raise();
    }
}

SnackBars::~SnackBars()
{
    // The frame's parent is the window, not this object, so it is deleted here to keep it from
    // outliving the bars; QPointer skips a frame that is already gone.
    if (m_widget)
        delete m_widget.data();
}

SnackBars *SnackBars::of(const QWidget *widget)
{
    // Only direct children of each ancestor are searched, nearest first, so the innermost host's
    // bars win.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *bars = w->findChild<SnackBars *>(QString(), Qt::FindDirectChildrenOnly))
            return bars;
    }
    // A dialog over the window sits beside the application view, not inside
    // it: the window's bars serve it.
    if (widget)
        return widget->window()->findChild<SnackBars *>();
    return nullptr;
}

QColor SnackBars::colorFor(SnackKind kind)
{
    // Plain leaves the switch and gets the on-surface colour below.
    switch (kind) {
    case SnackKind::Success: return themed(ColorRole::Success, kSuccessFallback);
    case SnackKind::Failure: return themed(ColorRole::Error, kFailureFallback);
    case SnackKind::Notice: return themed(ColorRole::Notice, kNoticeFallback);
    case SnackKind::Plain: break;
    }
    // Inverse surface: the on-surface colour as the bar, like the toolkit's default.
    return themed(ColorRole::OnSurface, kPlainFallback);
}

SnackBarId SnackBars::show(SnackBar bar)
{
    // Every success reads alike: the check before its text.
    if (bar.kind == SnackKind::Success && bar.sign == SnackSign::None)
        bar.sign = SnackSign::Check;
    // Ids start at 1 and only grow, so 0 is never handed out.
    const SnackBarId id = ++m_nextId;
    m_queue.push_back({id, std::move(bar)});
    // Only the first bar to wait arms the give-way timer here; showNext arms another one if bars
    // still wait once the next bar is up.
    if (!m_current) {
        showNext();
    } else if (m_queue.size() == 1) {
        // The first bar to wait: the current one gives way soon.
        const quint64 generation = m_generation;
        // The timer carries the shown bar's generation, so it does nothing if that bar has already
        // left by then.
        m_clock.callAfter(kQueuedWaitMs, this, [this, generation] { giveWay(generation); });
    }
    return id;
}

void SnackBars::giveWay(quint64 generation)
{
    // Nothing to do if the bar already left or is leaving, or if end() or clearQueue emptied the
    // queue meanwhile.
    if (generation != m_generation || !m_current || m_exiting || m_queue.empty())
        return;
    // Suppose work bar A is shown and plain bar B waits: a copy of A is queued behind B, so B
    // shows and then A returns with the same id. Had B also been a work bar, A would not come
    // back.
    if (m_current->bar.untilEnded) {
        const bool workWaits = std::any_of(m_queue.begin(), m_queue.end(), [](const Entry &e) { return e.bar.untilEnded; });
        if (!workWaits)
            m_queue.push_back(*m_current);   // back after the waiting bars
    }
    hideCurrent();
}

void SnackBars::update(SnackBarId id, const QString &text, std::optional<double> progress)
{
    // The shown bar is redrawn at once; a waiting bar only keeps the new values until it is shown.
    if (m_current && m_current->id == id) {
        m_current->bar.text = text;
        m_current->bar.progress = progress;
        fillCurrent();
        return;
    }
    for (Entry &entry : m_queue)
        if (entry.id == id) {
            entry.bar.text = text;
            entry.bar.progress = progress;
        }
}

void SnackBars::end(SnackBarId id)
{
    // Waiting copies are dropped first, then the shown bar leaves without the exit delay; an
    // unknown id changes nothing.
    std::erase_if(m_queue, [id](const Entry &e) { return e.id == id; });
    if (m_current && m_current->id == id)
        removeCurrent();
}

bool SnackBars::isPending(SnackBarId id) const
{
    return (m_current && m_current->id == id) || std::any_of(m_queue.begin(), m_queue.end(), [id](const Entry &e) { return e.id == id; });
}

QString SnackBars::currentText() const
{
    return m_current ? m_current->bar.text : QString();
}

QColor SnackBars::currentBackground() const
{
    if (!m_current)
        return {};
    // An explicit background wins over the kind's theme colour.
    return m_current->bar.background.value_or(colorFor(m_current->bar.kind));
}

SnackSign SnackBars::currentSign() const
{
    return m_current ? m_current->bar.sign : SnackSign::None;
}

void SnackBars::hideCurrent()
{
    // Calls made while a bar is exiting do nothing, so only one exit timer ever runs.
    if (!m_current || m_exiting)
        return;
    m_exiting = true;
    // The new generation silences the bar's duration and give-way timers, and the disabled frame
    // ignores clicks during the exit.
    const quint64 generation = ++m_generation;
    if (m_widget)
        m_widget->setEnabled(false);
    m_clock.callAfter(kExitMs, this, [this, generation] {
        if (generation == m_generation)
            removeCurrent();
    });
}

void SnackBars::removeCurrent()
{
    if (!m_current)
        return;
    // closeCurrent bumps the generation before showNext arms the next bar's timers, so the closed
    // bar's timers cannot reach the new one.
    closeCurrent();
    showNext();
}

void SnackBars::clearQueue()
{
    m_queue.clear();
}

void SnackBars::closeCurrent()
{
    ++m_generation;
    m_exiting = false;
    // The text is copied before the reset because barClosed reports it after the entry is gone.
    const QString text = m_current->bar.text;
    m_current.reset();
    if (m_widget) {
        m_widget->hide();
        // deleteLater lets any event already being delivered to the frame finish before the frame
        // is destroyed.
        m_widget->deleteLater();
        m_widget = nullptr;
    }
    emit barClosed(text);
}

void SnackBars::showNext()
{
    // Without a host nothing is shown, and the queue stays as it is.
    if (m_queue.empty() || !m_host)
        return;
    followWindow();
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    const SnackBar &bar = m_current->bar;

    // As a child of the window the frame is drawn above dialogs there; the host is the parent only
    // when no window is known.
    auto *frame = new QWidget(m_window ? m_window.data() : m_host.data());
    frame->setObjectName(QStringLiteral("snackBar"));
    Style::setComponent(frame, Component::SnackBar);
    // currentBackground reads m_current, so this must come after the move.
    const QColor background = currentBackground();
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(16, 12, 8, 12);
    if (bar.untilEnded) {
        auto *work = new ProgressIndicator(18, 2.0, frame);
        work->setObjectName(QStringLiteral("snackBarProgress"));
        layout->addWidget(work, 0, Qt::AlignVCenter);
    }
    if (bar.sign != SnackSign::None)
        layout->addWidget(new SignMark(bar.sign, background, frame), 0, Qt::AlignVCenter);
    auto *label = new PlainLabel(bar.text, frame);
    label->setObjectName(QStringLiteral("snackBarText"));
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    if (bar.action) {
        auto *button = new QPushButton(bar.action->label, frame);
        button->setObjectName(QStringLiteral("snackBarAction"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        // The callback is copied into the slot so it outlives the entry. After it runs the bar is
        // always hidden, even a work bar.
        auto onPressed = bar.action->onPressed;
        connect(button, &QPushButton::clicked, this, [this, onPressed] {
            if (onPressed)
                onPressed();
            hideCurrent();
        });
        layout->addWidget(button);
        if (!bar.untilEnded) {
            // A bar with an action waits for the user: it can be dismissed.
            auto *dismiss = new QPushButton(frame);
            dismiss->setObjectName(QStringLiteral("snackBarDismiss"));
            dismiss->setIconSize(QSize(16, 16));
            dismiss->setFlat(true);
            dismiss->setCursor(Qt::PointingHandCursor);
            dismiss->setToolTip(QStringLiteral("Dismiss"));
            dismiss->setAccessibleName(QStringLiteral("Dismiss"));
            connect(dismiss, &QPushButton::clicked, this, &SnackBars::hideCurrent);
            layout->addWidget(dismiss);
        }
    }
    m_widget = frame;
    // The bar's colours, when shown and after a switch of theme.
    ui::followLook(frame, [this, frame] { styleBar(frame); });
    fillCurrent();
    place();
    frame->show();
    frame->raise();
    emit barShown(bar.text);

    // One generation serves both timers below, so any hide or close silences both. A negative
    // duration counts as 0, which hides the bar on the next clock turn.
    const quint64 generation = ++m_generation;
    // Bars of running work end with their work; bars with an action stay
    // until pressed, dismissed or replaced by a waiting bar.
    if (!bar.untilEnded && !bar.action)
        m_clock.callAfter(qMax(0, bar.durationMs), this, [this, generation] {
            if (generation == m_generation)
                hideCurrent();
        });
    // Bars that were already waiting need a fresh give-way timer, because the one armed in show()
    // belonged to the earlier bar's generation.
    if (!m_queue.empty())
        m_clock.callAfter(kQueuedWaitMs, this, [this, generation] { giveWay(generation); });
}

void SnackBars::styleBar(QWidget *frame)
{
    // A bar on its way out keeps its colours.
    if (frame != m_widget || !m_current)
        return;
    const QColor background = currentBackground();
    // The text, spinner and dismiss icon share the foreground chosen to contrast with the
    // background.
    const QColor foreground = textOn(background);
    frame->setStyleSheet(QStringLiteral("#snackBar { background-color: %1; border-radius: 4px; }"
                                        " #snackBar QLabel { color: %2; }")
                             .arg(Style::cssColor(background), Style::cssColor(foreground)));
    if (auto *work = frame->findChild<ProgressIndicator *>(QStringLiteral("snackBarProgress")))
        work->setColor(foreground);
    if (auto *sign = frame->findChild<QWidget *>(QStringLiteral("snackBarSign")))
        static_cast<SignMark *>(sign)->setBar(background);
    if (auto *button = frame->findChild<QPushButton *>(QStringLiteral("snackBarAction"))) {
        // The action colour starts from the theme's container colour and is adjusted so it reads
        // on the bar.
        const QColor actionColor = readableOn(themed(ColorRole::PrimaryContainer, QColor(0xFFE3F2FD)), background);
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                             " font-weight: 500; padding: 4px 8px; }")
                                  .arg(Style::cssColor(actionColor)));
    }
    if (auto *dismiss = frame->findChild<QPushButton *>(QStringLiteral("snackBarDismiss"))) {
        dismiss->setIcon(formIcon(FormIcon::Clear, foreground, 16));
        dismiss->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 4px 8px; }")
                                   .arg(Style::cssColor(foreground)));
    }
}

void SnackBars::fillCurrent()
{
    if (!m_widget || !m_current)
        return;
    if (auto *label = m_widget->findChild<QLabel *>(QStringLiteral("snackBarText")))
        label->setText(m_current->bar.text);
    if (auto *work = m_widget->findChild<ProgressIndicator *>(QStringLiteral("snackBarProgress")))
        work->setValue(m_current->bar.progress ? std::clamp(*m_current->bar.progress, 0.0, 1.0) : -1.0);
    place();
}

void SnackBars::place()
{
    if (!m_widget || !m_host)
        return;
    const int margin = 16;
    // The host's rectangle in the coordinates of the bar's parent.
    QWidget *parent = m_widget->parentWidget();
    // When the bar sits on the window, the host's origin there is added so the bar lands over the
    // host rather than at the window's corner.
    const QPoint origin = parent && parent != m_host ? m_host->mapTo(parent, QPoint(0, 0)) : QPoint(0, 0);
    // A host 500 wide gives 468; a host 1000 wide is capped at 640; a host 100 wide gives 68,
    // which the next line raises to 120.
    const int width = qMin(m_host->width() - 2 * margin, 640);
    m_widget->setFixedWidth(qMax(120, width));
    m_widget->adjustSize();
    // The bar is centred and 16 px above the host's bottom. Both positions are clamped to 0, so a
    // bar larger than the host starts at its top-left.
    const int x = (m_host->width() - m_widget->width()) / 2;
    const int y = m_host->height() - m_widget->height() - margin;
    m_widget->move(origin + QPoint(qMax(0, x), qMax(0, y)));
}

bool SnackBars::eventFilter(QObject *watched, QEvent *event)
{
    // A new parent may put the host into another window.
    if (watched == m_host && event->type() == QEvent::ParentChange)
        followWindow();
    if ((watched == m_host || watched == m_window) && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place();
    // A dialog that opens over the window raises itself after it was added:
    // the bar is raised above it once that is done.
    if (watched == m_window && event->type() == QEvent::ChildAdded && m_widget && !m_raisePending) {
        // The flag folds a burst of ChildAdded events into one queued raise, and the queued call
        // runs after the dialog has raised itself.
        m_raisePending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // The bar may have closed before the queued call runs, hence the second check.
                m_raisePending = false;
                if (m_widget)
                    m_widget->raise();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::ui
