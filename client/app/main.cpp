#include "main.h"

namespace velmora::app {

QCoro::Task<void> main(QStringList arguments)
{
    Q_UNUSED(arguments);
    co_return;
}

} // namespace velmora::app
