#pragma once

#include "platform/ui/theme.h"

#include <QFont>
#include <QObject>
#include <QPalette>

#include <optional>

class QWidget;

namespace velmora::ui {

// The style layer: applies one theme to the whole application as a palette
// plus one stylesheet, so screens only tag their widgets with roles:
//
//   Style::setTextRole(title, TextRole::HeadlineSmall);   // size, weight, colour
//   Style::setTextWeight(title, QFont::Bold);               // a weight of its own
//   Style::setColorRole(errorLine, ColorRole::Error);      // text colour only
//   Style::setSurfaceRole(page, ColorRole::PageBackground); // background fill
//   Style::setComponent(box, Component::Card);             // card / dialog / top bar
//   Style::setButtonVariant(send, ButtonVariant::Filled);
//
// Painting code (custom widgets) reads Style::instance().color(role) and
// repaints on themeChanged.
enum class Component { None, Card, Dialog, TopBar, SnackBar };
// Danger is the filled pill in the theme's error colours, for a confirmation
// that cannot be undone (sign out, delete).
enum class ButtonVariant { Text, Outlined, Filled, Tonal, Danger };

class Style : public QObject {
    Q_OBJECT
public:
    static Style &instance();

    // Applies the theme to qApp (palette and stylesheet) and emits
    // themeChanged. Applying the same theme again changes nothing.
    void apply(const Theme &theme);
    bool hasTheme() const { return m_applied; }
    const Theme &theme() const { return m_theme; }
    QColor color(ColorRole role) const { return m_theme.color(role); }

    static QPalette paletteFor(const Theme &theme);
    static QString styleSheetFor(const Theme &theme);
    // "#rrggbb", or "rgba(r, g, b, a)" when not opaque.
    static QString cssColor(const QColor &color);

    static void setTextRole(QWidget *widget, TextRole role);
    // The role's size and colour with a weight of the widget's own.
    static void setTextRole(QWidget *widget, TextRole role, QFont::Weight weight);
    // A weight drawn over the one the widget's text role or button variant
    // gives (a selected row's bold label); std::nullopt gives theirs back.
    // The stylesheet decides the font of a widget it styles: a weight set
    // with setFont on a widget with a role or variant is not drawn.
    static void setTextWeight(QWidget *widget, std::optional<QFont::Weight> weight);
    static void setColorRole(QWidget *widget, ColorRole role);
    static void setSurfaceRole(QWidget *widget, ColorRole role);
    static void setComponent(QWidget *widget, Component component);
    static void setButtonVariant(QWidget *button, ButtonVariant variant);

signals:
    void themeChanged();

private:
    Style() = default;
    static void setRoleProperty(QWidget *widget, const char *name, const QString &value);

    Theme m_theme;
    bool m_applied = false;
};

// Shorthands for painting code: the applied theme's colour for `role`, and
// whether the applied theme is the dark one.
inline QColor themeColor(ColorRole role) { return Style::instance().color(role); }
inline bool darkTheme() { return Style::instance().theme().dark; }
// The fill of the cards the devices and friends pages list: white in the
// light theme, the highest surface container in the dark one.
inline QColor listCardFill() { return darkTheme() ? themeColor(ColorRole::SurfaceContainerHighest) : QColor(Qt::white); }

} // namespace velmora::ui
