#include "ui/screens/email_confirmation_screen.h"

namespace velmora::app {

EmailConfirmationScreen::EmailConfirmationScreen(const QString &email, QWidget *parent)
    : ui::PlaceholderView(QStringLiteral("Confirm e-mail"), QStringLiteral("/email-confirmation"), parent),
      m_email(email)
{
}

} // namespace velmora::app
