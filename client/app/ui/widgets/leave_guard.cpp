#include "app/ui/widgets/leave_guard.h"

#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/input_guards.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

void leaveUnlessTextIsTyped(QWidget *page, std::function<void()> leave)
{
    if (!page || !ui::InputGuards::holdsTypedText(page)) {
        leave();
        return;
    }
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("discardTypedTextDialog"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    column->addWidget(new ui::PlainLabel(t("client_custom.navigation.discard_title"), ui::TextRole::HeadlineSmall, content));
    auto *text = new ui::PlainLabel(t("client_custom.navigation.discard_text"), ui::TextRole::BodyMedium, content);
    text->setWordWrap(true);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *stay = new QPushButton(t("client_custom.navigation.stay"), content);
    stay->setObjectName(QStringLiteral("discardStay"));
    ui::Style::setButtonVariant(stay, ui::ButtonVariant::Text);
    auto *discard = new QPushButton(t("client_custom.navigation.leave"), content);
    discard->setObjectName(QStringLiteral("discardLeave"));
    ui::Style::setButtonVariant(discard, ui::ButtonVariant::Filled);
    buttons->addWidget(stay);
    buttons->addWidget(discard);
    column->addLayout(buttons);
    content->setMinimumWidth(320);
    auto *dialog = dialogs::ModalDialog::open(page, content);
    stay->setFocus();
    QObject::connect(stay, &QPushButton::clicked, dialog, [dialog] { dialog->close(); });
    QObject::connect(discard, &QPushButton::clicked, dialog, [dialog, leave = std::move(leave)] {
        dialog->close(true);
        leave();
    });
}

} // namespace velmora::app
