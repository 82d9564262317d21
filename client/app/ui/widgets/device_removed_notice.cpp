/*
 * Builds the removal notice as an error banner whose message is the localized removal text when
 * removed, and no message otherwise.
 */
#include "app/ui/widgets/device_removed_notice.h"

#include "platform/l10n/localization.h"

namespace velmora::app {

ui::ErrorBanner *deviceRemovedNotice(bool removed, QWidget *parent)
{
    auto *notice = new ui::ErrorBanner(parent);
    notice->setObjectName(QStringLiteral("device_removed_notice"));
    notice->setMessage(removed ? std::optional(l10n::t("client_custom.device_setup.removed_from_account")) : std::nullopt);
    return notice;
}

} // namespace velmora::app
