#pragma once

#include "app/ui/screens/settings/settings_ui.h"

#include <QPushButton>
#include <QString>

namespace velmora::app {

// One tappable action card: the glyph in a box of its tint, title,
// description and a "manage" link row (the translations of the keys; no link
// for none); texts, outline, box and hover follow the theme and language.
class ActionCard : public QPushButton {
    Q_OBJECT
public:
    ActionCard(settings::Glyph glyph, settings::Tint tint, const char *titleKey, const char *descriptionKey,
               const char *linkKey = nullptr, QWidget *parent = nullptr);
    QSize sizeHint() const override;
};

} // namespace velmora::app
