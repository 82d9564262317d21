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

void askQuestion(QWidget *anchor, const Question &question, std::function<void()> goOn)
{
    auto *content = new QWidget;
    content->setObjectName(question.name);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    column->addWidget(new ui::PlainLabel(question.title, ui::TextRole::HeadlineSmall, content));
    auto *text = new ui::PlainLabel(question.text, ui::TextRole::BodyMedium, content);
    text->setWordWrap(true);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *keep = new QPushButton(question.keepText, content);
    keep->setObjectName(question.keepName);
    ui::Style::setButtonVariant(keep, ui::ButtonVariant::Text);
    auto *go = new QPushButton(question.goOnText, content);
    go->setObjectName(question.goOnName);
    ui::Style::setButtonVariant(go, question.goOnIsDanger ? ui::ButtonVariant::Danger : ui::ButtonVariant::Filled);
    buttons->addWidget(keep);
    buttons->addWidget(go);
    column->addLayout(buttons);
    content->setMinimumWidth(320);
    auto *dialog = dialogs::ModalDialog::open(anchor, content);
    keep->setFocus();   // Enter keeps things as they are
    QObject::connect(keep, &QPushButton::clicked, dialog, [dialog] { dialog->close(); });
    QObject::connect(go, &QPushButton::clicked, dialog, [dialog, goOn = std::move(goOn)] {
        dialog->close(true);
        goOn();
    });
}

void leaveUnlessTextIsTyped(QWidget *page, std::function<void()> leave)
{
    if (!page || !ui::InputGuards::holdsTypedText(page)) {
        leave();
        return;
    }
    askQuestion(page,
        Question{t("client_custom.navigation.discard_title"), t("client_custom.navigation.discard_text"),
                 t("client_custom.navigation.stay"), t("client_custom.navigation.leave"),
                 QStringLiteral("discardTypedTextDialog"), QStringLiteral("discardStay"), QStringLiteral("discardLeave"), false},
        std::move(leave));
}

} // namespace velmora::app
