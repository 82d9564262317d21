#include "app/ui/screens/otp_verification_screen.h"

#include "platform/ui/scrolling_page.h"
#include "platform/ui/centred_column.h"
#include "platform/ui/navigator.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmora::app {

OTPVerificationScreen::OTPVerificationScreen(QString email, OTPType type, QString title, QString subtitle,
                                             QString description, QString route,
                                             OTPVerificationWidget::Options options, QWidget *parent)
    : QWidget(parent), m_route(std::move(route))
{
    ui::Style::setSurfaceRole(this, ui::ColorRole::PageBackground);
    QWidget *column = ui::fillWithScrollingPage(this, {kMaxWidth, QMargins(24, 32, 24, 32)}).column;
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    // The product's round icon, as on the sign-in page (the bare symbol
    // when the icon is missing).
    const QPixmap icon = BrandLogo::roundAppIcon(72);
    QWidget *logo = nullptr;
    if (icon.isNull()) {
        logo = new BrandLogo(72, std::nullopt, column);
    } else {
        auto *label = new QLabel(column);
        label->setPixmap(icon);
        label->setFixedSize(72, 72);
        logo = label;
    }
    logo->setObjectName(QStringLiteral("otpLogo"));
    col->addWidget(logo, 0, Qt::AlignHCenter);
    col->addSpacing(24);

    QPointer<OTPVerificationScreen> self(this);
    m_entry = new OTPVerificationWidget(
        std::move(email), type, std::move(title), std::move(subtitle), std::move(description),
        [self](const QString &) {
            if (!self)
                return;
            if (ui::Navigator *nav = ui::Navigator::of(self))
                nav->pushReplacementNamed(self->m_route);
        },
        options, column);
    col->addWidget(m_entry);
}

} // namespace velmora::app
