#pragma once

// A transfer's record carries its kind, its status and its "To: ..." /
// "From: ..." line in English, as the transfer service makes them (the
// screens compare them as such). These give the words shown for them, in the
// current language; a value they do not know is shown as it is.

#include <QString>

namespace velmora::app {

// "Completed", "Pending", "In Progress", ... -> "Abgeschlossen", ...
QString transferStatusLabel(const QString &status);
// "File Transfer", "Text Transfer", "Image Transfer", ...
QString transferTypeLabel(const QString &type);
// "To: <devices>" / "From: <sender>": the prefix translated, the name kept.
QString transferPartyLabel(const QString &displayInfo);

} // namespace velmora::app
