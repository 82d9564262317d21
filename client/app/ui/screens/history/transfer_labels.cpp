/*
 * Turns the English status, kind and "To: " / "From: " strings of a transfer record into words in
 * the current language through l10n::t; each function compares against fixed spellings and hands
 * its input back unchanged when nothing matches.
 */
#include "app/ui/screens/history/transfer_labels.h"

#include "platform/l10n/localization.h"

namespace velmora::app {

using l10n::t;

QString transferStatusLabel(const QString &status)
{
    // The status is lower-cased and its spaces become underscores before matching, so "In
    // Progress" and "in progress" both reach the in_progress key; "failed" and "error" share one
    // label.
    const QString key = status.toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
    if (key == QLatin1String("completed"))
        return t("dashboard.completed");
    if (key == QLatin1String("pending"))
        return t("dashboard.pending");
    if (key == QLatin1String("declined"))
        return t("dashboard.declined");
    if (key == QLatin1String("expired"))
        return t("dashboard.expired");
    if (key == QLatin1String("delivered"))
        return t("dashboard.delivered");
    if (key == QLatin1String("in_progress"))
        return t("dashboard.in_progress");
    if (key == QLatin1String("failed") || key == QLatin1String("error"))
        return t("dashboard.failed");
    if (key == QLatin1String("unknown"))
        return t("dashboard.unknown");
    return status;
}

QString transferTypeLabel(const QString &type)
{
    // Unlike the status, the kind is matched exactly and case-sensitively, so "file transfer"
    // falls through and is shown as it is.
    if (type == QLatin1String("File Transfer"))
        return t("transaction_details.file_transfer");
    if (type == QLatin1String("Text Transfer"))
        return t("client_custom.transaction_details.text_transfer");
    if (type == QLatin1String("Image Transfer"))
        return t("client_custom.history.image_transfer");
    if (type == QLatin1String("Link Transfer"))
        return t("client_custom.history.link_transfer");
    if (type == QLatin1String("Error Transfer"))
        return t("client_custom.history.failed_transfer");
    if (type == QLatin1String("Transfer"))
        return t("client_custom.history.transfer");
    return type;
}

QString transferPartyLabel(const QString &displayInfo)
{
    // mid(4) and mid(6) drop exactly the "To: " and "From: " prefixes; for "To: Laptop" the
    // translated template gets "Laptop" as its argument.
    if (displayInfo.startsWith(QLatin1String("To: ")))
        return t("client_custom.history.to_target", {displayInfo.mid(4)});
    if (displayInfo.startsWith(QLatin1String("From: ")))
        return t("client_custom.history.from_sender", {displayInfo.mid(6)});
    return displayInfo;
}

} // namespace velmora::app
