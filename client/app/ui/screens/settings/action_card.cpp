#include "app/ui/screens/settings/action_card.h"

#include "app/ui/screens/settings/settings_ui.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora::app {

using namespace settings;

ActionCard::ActionCard(const QIcon &icon, const QColor &color, const QString &title, const QString &description,
                       const QString &link, QWidget *parent)
    : QPushButton(parent), m_title(title)
{
    setObjectName(QStringLiteral("actionCard"));
    setCursor(Qt::PointingHandCursor);
    // By type, not by name: the cards' owners rename them.
    setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: 1px solid %1; border-radius: 14px; padding: 0;"
                                 " background: transparent; }\nQPushButton:hover { background: rgba(%2,%3,%4,14); }")
                      .arg(ui::Style::instance().color(ui::ColorRole::OutlineVariant).name())
                      .arg(color.red())
                      .arg(color.green())
                      .arg(color.blue()));
    // Cards of one row take the row's height.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(8);
    auto *box = iconLabel(icon, 28);
    QColor tint = color;
    tint.setAlphaF(0.12);
    box->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,30); border-radius: 8px;").arg(color.red()).arg(color.green()).arg(color.blue()));
    column->addWidget(box);
    auto *heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("cardTitle"));
    heading->setWordWrap(true);
    ui::Style::setTextRole(heading, ui::TextRole::TitleSmall);
    column->addWidget(heading);
    auto *text = new QLabel(description);
    text->setWordWrap(true);
    ui::Style::setTextRole(text, ui::TextRole::BodySmall);
    column->addWidget(text);
    auto *manage = new QHBoxLayout;
    auto *linkLabel = new QLabel(link);
    ui::Style::setColorRole(linkLabel, ui::ColorRole::Primary);
    manage->addWidget(linkLabel);
    manage->addWidget(iconLabel(glyph(Glyph::Forward, color, 16), 16));
    manage->addStretch(1);
    column->addLayout(manage);
    for (QLabel *label : findChildren<QLabel *>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize ActionCard::sizeHint() const { return layout()->sizeHint(); }

} // namespace velmora::app
