#pragma once

#include <QDate>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace velmora::dialogs {

// Picks one calendar day between first and last (both included), starting
// at initial: a modal calendar dialog over anchor's window. None when
// cancelled.
QCoro::Task<std::optional<QDate>> pickDate(QWidget *anchor, QDate initial, QDate first, QDate last);

// Tests answer in place of the dialog (cleared with an empty function).
using DatePickerOverride = std::function<std::optional<QDate>(QDate initial, QDate first, QDate last)>;
void setDatePickerOverride(DatePickerOverride answer);

} // namespace velmora::dialogs
