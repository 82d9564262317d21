#pragma once

// Views here redraw by building their content anew. The old content may be
// the sender of the very event that asked for the redraw (a tapped entry, a
// pressed remove button), so it is taken out of the view at once and deleted
// once control is back in the event loop.

#include <QLayout>
#include <QWidget>

namespace velmora::app {

// Removes host's layout and direct child widgets; the widgets are deleted later.
inline void discardContent(QWidget *host)
{
    delete host->layout();
    for (QWidget *child : host->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
}

} // namespace velmora::app
