/*
 * Builds a page on the page-background surface role that shows a title in large type above the
 * route name in small type, both centred, with equal stretches above and below holding the two
 * labels in the vertical middle however tall the page is.
 */
#include "platform/ui/placeholder_view.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QVBoxLayout>

namespace velmora::ui {

PlaceholderView::PlaceholderView(const QString &title, const QString &routeName, QWidget *parent)
    : QWidget(parent), m_title(title), m_routeName(routeName)
{
    Style::setSurfaceRole(this, ColorRole::PageBackground);
    auto *layout = new QVBoxLayout(this);
    layout->addStretch();
    auto *titleLabel = new PlainLabel(title, TextRole::HeadlineMedium, this);
    titleLabel->setObjectName(QStringLiteral("placeholderTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    auto *routeLabel = new PlainLabel(routeName, TextRole::BodySmall, this);
    routeLabel->setObjectName(QStringLiteral("placeholderRoute"));
    routeLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    layout->addWidget(routeLabel);
    layout->addStretch();
}

} // namespace velmora::ui
