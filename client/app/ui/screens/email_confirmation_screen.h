#pragma once

#include "ui/placeholder_view.h"

namespace velmora::app {

// The e-mail confirmation screen for an address; a placeholder page until the
// screen itself is built.
class EmailConfirmationScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    explicit EmailConfirmationScreen(const QString &email, QWidget *parent = nullptr);

    QString email() const { return m_email; }

private:
    QString m_email;
};

} // namespace velmora::app
