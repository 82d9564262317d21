#pragma once

#include <QStringList>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// Entry point of the app library, called by the host program with the process
// arguments unchanged (program path first). Sets up the discarding message
// handler, crash reporting and the start-up sequence; completes once the UI
// tree (or the error application) is mounted.
QCoro::Task<void> main(QStringList arguments);

} // namespace velmora::app
