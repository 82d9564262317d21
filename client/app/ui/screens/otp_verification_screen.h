#pragma once

#include "app/ui/widgets/otp_verification_widget.h"

#include <QWidget>

namespace velmora::app {

// The full page of the code entry: the product logo above the six-box entry;
// an accepted code replaces the page with the named route `route`.
class OTPVerificationScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 500;

    OTPVerificationScreen(QString email, OTPType type, QString title, QString subtitle, QString description,
                          QString route, OTPVerificationWidget::Options options = {}, QWidget *parent = nullptr);

    OTPVerificationWidget *entry() const { return m_entry; }
    QString route() const { return m_route; }

private:
    QString m_route;
    OTPVerificationWidget *m_entry = nullptr;
};

} // namespace velmora::app
