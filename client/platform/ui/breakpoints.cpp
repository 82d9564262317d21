/*
 * Maps a width to a named band from a fixed table and tracks the band of a root widget.
 * BreakpointScope, a child of the root, re-evaluates on each resize of the root and emits only
 * when the name changes. Other widgets find their band through the nearest ancestor that owns a
 * scope, or else from their window's width.
 */
#include "platform/ui/breakpoints.h"

#include <QEvent>

namespace velmora::ui {

const QList<Breakpoint> &Breakpoints::all()
{
    static const QList<Breakpoint> bands{
        {QStringLiteral("MOBILE"), 0, 768},
        {QStringLiteral("TABLET"), 769, 1024},
        {QStringLiteral("DESKTOP"), 1025, 1920},
        {QStringLiteral("4K"), 1921, -1},
    };
    return bands;
}

const Breakpoint &Breakpoints::forWidth(int width)
{
    const auto &bands = all();
    for (const auto &band : bands) {
        if (band.contains(width))
            return band;
    }
    return bands.front(); // negative widths
}

BreakpointScope::BreakpointScope(QWidget *root) : QObject(root), m_root(root)
{
    setObjectName(QStringLiteral("velmoraBreakpointScope"));
    if (root)
        root->installEventFilter(this);
    // The initial name is set without a signal; width 0 is used when there is no root.
    m_current = Breakpoints::nameFor(root ? root->width() : 0);
}

BreakpointScope *BreakpointScope::of(const QWidget *widget)
{
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        // Searches direct children only, so a scope belongs to the widget it was created on; the
        // first ancestor that has one wins.
        if (auto *scope = w->findChild<BreakpointScope *>(QString(), Qt::FindDirectChildrenOnly))
            return scope;
    }
    return nullptr;
}

QString BreakpointScope::nameOf(const QWidget *widget)
{
    if (BreakpointScope *scope = of(widget))
        return scope->current();
    return Breakpoints::nameFor(widget ? widget->window()->width() : 0);
}

bool BreakpointScope::isNarrow(const QWidget *widget)
{
    return nameOf(widget) == QLatin1String("MOBILE");
}

bool BreakpointScope::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_root && event->type() == QEvent::Resize)
        update();
    return QObject::eventFilter(watched, event);
}

void BreakpointScope::update()
{
    const QString name = Breakpoints::nameFor(m_root ? m_root->width() : 0);
    if (name == m_current)
        return;
    m_current = name;
    emit breakpointChanged(name);
}

} // namespace velmora::ui
