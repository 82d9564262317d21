/*
 * Builds a clickable card as a QPushButton holding a tinted glyph box, a word-wrapped title, a
 * description and an optional link row with a forward arrow. The labels ignore the mouse, so any
 * click on the card reaches the button. All texts and colours are set inside one followLook
 * callback, so they are rebuilt whenever the language or theme changes. The size hint comes from
 * the inner layout.
 */
#include "app/ui/screens/settings/action_card.h"

#include "app/ui/screens/settings/settings_ui.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora::app {

using namespace settings;

ActionCard::ActionCard(Glyph glyph, Tint tint, const char *titleKey, const char *descriptionKey, const char *linkKey,
                       QWidget *parent)
    : QPushButton(parent)
{
    setObjectName(QStringLiteral("actionCard"));
    setCursor(Qt::PointingHandCursor);
    // Cards of one row take the row's height.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(8);
    auto *box = glyphLabel(glyph, tint, 28);
    column->addWidget(box);
    auto *heading = new QLabel;
    heading->setObjectName(QStringLiteral("cardTitle"));
    heading->setWordWrap(true);
    ui::Style::setTextRole(heading, ui::TextRole::TitleSmall);
    column->addWidget(heading);
    auto *text = new QLabel;
    text->setWordWrap(true);
    ui::Style::setTextRole(text, ui::TextRole::BodySmall);
    column->addWidget(text);
    auto *manage = new QHBoxLayout;
    auto *linkLabel = new QLabel;
    ui::Style::setColorRole(linkLabel, ui::ColorRole::Primary);
    manage->addWidget(linkLabel);
    manage->addWidget(glyphLabel(Glyph::Forward, tint, 16, 16));
    manage->addStretch(1);
    column->addLayout(manage);
    // Without this, a click on a label would stop at the label and the card would never see
    // clicked.
    for (QLabel *label : findChildren<QLabel *>())
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The translation keys are captured as raw pointers and read again on every look change, so
    // the strings behind them must outlive the card.
    ui::followLook(this, [this, box, tint, heading, text, linkLabel, titleKey, descriptionKey, linkKey] {
        heading->setText(l10n::t(titleKey));
        text->setText(l10n::t(descriptionKey));
        // A null linkKey leaves the link row with only its arrow.
        linkLabel->setText(linkKey ? l10n::t(linkKey) : QString());
        const QColor color = tint.color();
        // By type, not by name: the cards' owners rename them.
        setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: 1px solid %1; border-radius: 14px; padding: 0;"
                                     " background: transparent; }\nQPushButton:hover { background: rgba(%2,%3,%4,14); }")
                          .arg(ui::themeColor(ui::ColorRole::OutlineVariant).name())
                          .arg(color.red())
                          .arg(color.green())
                          .arg(color.blue()));
        // The box uses the same tint as the hover wash but stronger: alpha 30 against the hover's
        // 14. For a tint of (0,120,255) this gives rgba(0,120,255,30).
        box->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,30); border-radius: 8px;").arg(color.red()).arg(color.green()).arg(color.blue()));
    });
}

// The card's height follows its wrapped texts and glyph rather than QPushButton's single-line text
// hint.
QSize ActionCard::sizeHint() const { return layout()->sizeHint(); }

} // namespace velmora::app
