/*
 * Builds a row of an icon label, a word-wrapped text label and an optional close button on the
 * error surface. The banner starts hidden and only setMessage shows it. paintIcons draws the
 * warning sign and the close icon in the content colour, and is handed to followLook so it runs
 * whenever the look is applied.
 */
#include "platform/ui/error_banner.h"

#include "platform/ui/form_icons.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace velmora::ui {

ErrorBanner::ErrorBanner(QWidget *parent, ErrorBannerOptions options) : QWidget(parent)
{
    Style::setSurfaceRole(this, kSurfaceRole);
    m_row = new QHBoxLayout(this);
    m_drawIcon = options.icon;
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("bannerIcon"));
    // The icon label keeps its 20 px square even when the owner draws no icon, so the text starts
    // in the same place either way.
    m_icon->setFixedSize(20, 20);
    Style::setColorRole(m_icon, kContentRole);
    m_row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new PlainLabel(QString(), this);
    m_text->setWordWrap(true);
    Style::setColorRole(m_text, kContentRole);
    m_row->addWidget(m_text, 1);
    if (options.closable) {
        m_close = new QToolButton(this);
        m_close->setAutoRaise(true);
        m_close->setIconSize(QSize(18, 18));
        connect(m_close, &QToolButton::clicked, this, &ErrorBanner::closeRequested);
        m_row->addWidget(m_close, 0, Qt::AlignTop);
    }
    followLook(this, [this] { paintIcons(); });
    hide();
}

void ErrorBanner::paintIcons()
{
    const QColor content = Style::instance().color(kContentRole);
    if (m_drawIcon)
        m_icon->setPixmap(formIcon(FormIcon::Warning, content, 20).pixmap(QSize(20, 20), devicePixelRatioF()));
    if (m_close)
        m_close->setIcon(formIcon(FormIcon::Clear, content, 18));
}

void ErrorBanner::setMessage(const std::optional<QString> &message)
{
    // An empty string still shows the banner; only an absent message hides it.
    m_text->setText(message.value_or(QString()));
    setVisible(message.has_value());
}

} // namespace velmora::ui
