#include "platform/ui/snack_bars.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>

namespace velmora::ui {

namespace {

// Colours of the bars that do not come from a theme role.
const QColor kPlainFallback(0xFF323232);
const QColor kSuccessFallback(0xFF4CAF50);
const QColor kNoticeFallback(0xFFFF9800);
const QColor kFailureFallback(0xFFB00020);

QColor themed(ColorRole role, const QColor &fallback)
{
    const QColor c = Style::instance().color(role);
    return c.isValid() ? c : fallback;
}

} // namespace

SnackBars::SnackBars(QWidget *host, Clock &clock) : QObject(host), m_host(host), m_clock(clock)
{
    setObjectName(QStringLiteral("velmoraSnackBars"));
    if (host)
        host->installEventFilter(this);
}

SnackBars::~SnackBars()
{
    if (m_widget)
        delete m_widget.data();
}

SnackBars *SnackBars::of(const QWidget *widget)
{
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
    switch (kind) {
    case SnackKind::Success: return themed(ColorRole::Success, kSuccessFallback);
    case SnackKind::Failure: return themed(ColorRole::Error, kFailureFallback);
    case SnackKind::Notice: return themed(ColorRole::Notice, kNoticeFallback);
    case SnackKind::Plain: break;
    }
    // Inverse surface: the on-surface colour as the bar, like the toolkit's default.
    return themed(ColorRole::OnSurface, kPlainFallback);
}

void SnackBars::show(SnackBar bar)
{
    m_queue.push_back(std::move(bar));
    if (!m_current)
        showNext();
}

QString SnackBars::currentText() const
{
    return m_current ? m_current->text : QString();
}

QColor SnackBars::currentBackground() const
{
    if (!m_current)
        return {};
    return m_current->background.value_or(colorFor(m_current->kind));
}

void SnackBars::hideCurrent()
{
    if (!m_current || m_exiting)
        return;
    m_exiting = true;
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
    const QString text = m_current->text;
    m_current.reset();
    if (m_widget) {
        m_widget->hide();
        m_widget->deleteLater();
        m_widget = nullptr;
    }
    emit barClosed(text);
}

void SnackBars::showNext()
{
    if (m_queue.empty() || !m_host)
        return;
    m_current = std::move(m_queue.front());
    m_queue.pop_front();
    const SnackBar &bar = *m_current;

    auto *frame = new QWidget(m_host);
    frame->setObjectName(QStringLiteral("snackBar"));
    Style::setComponent(frame, Component::SnackBar);
    const QColor background = currentBackground();
    const QColor foreground = textOn(background);
    frame->setStyleSheet(QStringLiteral("#snackBar { background-color: %1; border-radius: 4px; }"
                                        " #snackBar QLabel { color: %2; }")
                             .arg(Style::cssColor(background), Style::cssColor(foreground)));
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(16, 12, 8, 12);
    auto *label = new PlainLabel(bar.text, frame);
    label->setObjectName(QStringLiteral("snackBarText"));
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    if (bar.action) {
        auto *button = new QPushButton(bar.action->label, frame);
        button->setObjectName(QStringLiteral("snackBarAction"));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        const QColor actionColor = readableOn(themed(ColorRole::PrimaryContainer, QColor(0xFFE3F2FD)), background);
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                             " font-weight: 500; padding: 4px 8px; }")
                                  .arg(Style::cssColor(actionColor)));
        auto onPressed = bar.action->onPressed;
        connect(button, &QPushButton::clicked, this, [this, onPressed] {
            if (onPressed)
                onPressed();
            hideCurrent();
        });
        layout->addWidget(button);
    }
    m_widget = frame;
    place();
    frame->show();
    frame->raise();
    emit barShown(bar.text);

    const quint64 generation = ++m_generation;
    m_clock.callAfter(qMax(0, bar.durationMs), this, [this, generation] {
        if (generation == m_generation)
            hideCurrent();
    });
}

void SnackBars::place()
{
    if (!m_widget || !m_host)
        return;
    const int margin = 16;
    const int width = qMin(m_host->width() - 2 * margin, 640);
    m_widget->setFixedWidth(qMax(120, width));
    m_widget->adjustSize();
    const int x = (m_host->width() - m_widget->width()) / 2;
    const int y = m_host->height() - m_widget->height() - margin;
    m_widget->move(qMax(0, x), qMax(0, y));
}

bool SnackBars::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize)
        place();
    return QObject::eventFilter(watched, event);
}

} // namespace velmora::ui
