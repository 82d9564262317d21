#include "platform/ui/error_banner.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace velmora::ui {

ErrorBanner::ErrorBanner(QWidget *parent, ErrorBannerOptions options) : QWidget(parent)
{
    Style::setSurfaceRole(this, kSurfaceRole);
    m_row = new QHBoxLayout(this);
    m_icon = new QLabel(options.glyph, this);
    m_icon->setObjectName(QStringLiteral("bannerIcon"));
    Style::setColorRole(m_icon, kContentRole);
    m_row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new PlainLabel(QString(), this);
    m_text->setWordWrap(true);
    Style::setColorRole(m_text, kContentRole);
    m_row->addWidget(m_text, 1);
    if (options.closable) {
        m_close = new QToolButton(this);
        m_close->setAutoRaise(true);
        connect(m_close, &QToolButton::clicked, this, &ErrorBanner::closeRequested);
        m_row->addWidget(m_close, 0, Qt::AlignTop);
    }
    hide();
}

void ErrorBanner::setMessage(const std::optional<QString> &message)
{
    m_text->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

} // namespace velmora::ui
