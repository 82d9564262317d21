/*
 * Builds the confirm dialog from a Question and guards leaving a page. askQuestion puts the title,
 * the wrapped text and two buttons into a dialog frame, opens it modally over anchor and wires the
 * buttons. leaveUnlessTextIsTyped either leaves at once or asks the discard question, passing
 * leave as goOn.
 */
#include "app/ui/widgets/leave_guard.h"

#include "platform/dialogs/dialog_frame.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/input_guards.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;

void askQuestion(QWidget *anchor, const Question &question, std::function<void()> goOn)
{
    auto *content = new dialogs::DialogFrame;
    content->setObjectName(question.name);
    content->setTitle(question.title);
    auto *text = new ui::PlainLabel(question.text, ui::TextRole::BodyMedium, content);
    text->setWordWrap(true);
    content->body()->addWidget(text);
    auto *keep = content->addButton(question.keepText, ui::ButtonVariant::Text);
    keep->setObjectName(question.keepName);
    auto *go = content->addButton(question.goOnText, question.goOnIsDanger ? ui::ButtonVariant::Danger : ui::ButtonVariant::Filled);
    go->setObjectName(question.goOnName);
    content->setMinimumWidth(320);
    auto *dialog = dialogs::ModalDialog::open(anchor, content);
    keep->setFocus();   // Enter keeps things as they are
    // Both connections use the dialog as their context, so they end with it; the keep button only
    // closes.
    QObject::connect(keep, &QPushButton::clicked, dialog, [dialog] { dialog->close(); });
    QObject::connect(go, &QPushButton::clicked, dialog, [dialog, goOn = std::move(goOn)] {
        // The dialog closes before goOn runs, so goOn runs with the question already closed.
        dialog->close(true);
        goOn();
    });
}

void leaveUnlessTextIsTyped(QWidget *page, std::function<void()> leave)
{
    // A null page counts as holding no typed text: leave runs at once and nothing is asked.
    if (!page || !ui::InputGuards::holdsTypedText(page)) {
        leave();
        return;
    }
    // The last field, false, keeps the leave button filled rather than in the error colours.
    askQuestion(page,
        Question{t("client_custom.navigation.discard_title"), t("client_custom.navigation.discard_text"),
                 t("client_custom.navigation.stay"), t("client_custom.navigation.leave"),
                 QStringLiteral("discardTypedTextDialog"), QStringLiteral("discardStay"), QStringLiteral("discardLeave"), false},
        std::move(leave));
}

} // namespace velmora::app
