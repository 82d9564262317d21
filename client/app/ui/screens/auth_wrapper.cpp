#include "ui/screens/auth_wrapper.h"

namespace velmora::app {

AuthWrapper::AuthWrapper(QWidget *parent) : ui::PlaceholderView(QStringLiteral("Authentication"), QStringLiteral("/auth"), parent) {}

} // namespace velmora::app
