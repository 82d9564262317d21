#include "app/ui/widgets/action_dialog.h"

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app {

ActionDialog::ActionDialog(const QString &title, const QString &text, const QList<DialogAction> &actions, QWidget *parent)
    : QWidget(parent), m_title(title), m_text(text)
{
    setMinimumWidth(320);
    setMaximumWidth(480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(16);
    auto *heading = new ui::PlainLabel(title, ui::TextRole::TitleLarge, this);
    heading->setObjectName(QStringLiteral("dialog_title"));
    heading->setWordWrap(true);
    column->addWidget(heading);
    if (!text.isEmpty()) {
        auto *line = new ui::PlainLabel(text, ui::TextRole::BodyMedium, this);
        line->setObjectName(QStringLiteral("dialog_text"));
        line->setWordWrap(true);
        column->addWidget(line);
    }
    m_body = new QVBoxLayout;
    m_body->setSpacing(12);
    column->addLayout(m_body);

    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (const auto &action : actions) {
        auto *button = new QPushButton(action.label, this);
        button->setObjectName(QStringLiteral("action_") + action.value);
        button->setCursor(Qt::PointingHandCursor);
        ui::Style::setButtonVariant(button, action.style == ActionStyle::Text     ? ui::ButtonVariant::Text
                                            : action.style == ActionStyle::Danger ? ui::ButtonVariant::Danger
                                                                                  : ui::ButtonVariant::Filled);
        const QString value = action.value;
        connect(button, &QPushButton::clicked, this, [this, value] { emit actionPressed(value); });
        row->addWidget(button);
    }
    column->addLayout(row);
}

QPushButton *ActionDialog::button(const QString &value) const
{
    return findChild<QPushButton *>(QStringLiteral("action_") + value);
}

} // namespace velmora::app
