#include "platform/ui/style.h"

#include <QApplication>
#include <QStyle>
#include <QWidget>

namespace velmora::ui {

namespace {

int cssWeight(QFont::Weight weight)
{
    return int(weight); // QFont::Weight uses the CSS scale (400 normal, 600 semi-bold, 700 bold)
}

QString componentName(Component component)
{
    switch (component) {
    case Component::Card: return QStringLiteral("card");
    case Component::Dialog: return QStringLiteral("dialog");
    case Component::TopBar: return QStringLiteral("topBar");
    case Component::SnackBar: return QStringLiteral("snackBar");
    case Component::None: break;
    }
    return {};
}

QString variantName(ButtonVariant variant)
{
    switch (variant) {
    case ButtonVariant::Text: return QStringLiteral("text");
    case ButtonVariant::Outlined: return QStringLiteral("outlined");
    case ButtonVariant::Filled: return QStringLiteral("filled");
    case ButtonVariant::Tonal: return QStringLiteral("tonal");
    case ButtonVariant::Danger: return QStringLiteral("danger");
    }
    return {};
}

} // namespace

Style &Style::instance()
{
    static Style *style = new Style; // process-wide, never destroyed
    return *style;
}

QString Style::cssColor(const QColor &color)
{
    if (!color.isValid())
        return QStringLiteral("transparent");
    if (color.alpha() == 255)
        return color.name(QColor::HexRgb);
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QPalette Style::paletteFor(const Theme &t)
{
    QPalette p;
    auto c = [&t](ColorRole role) { return t.color(role); };
    p.setColor(QPalette::Window, c(ColorRole::PageBackground));
    p.setColor(QPalette::WindowText, c(ColorRole::OnSurface));
    p.setColor(QPalette::Base, t.input.fill.isValid() ? t.input.fill : c(ColorRole::Surface));
    p.setColor(QPalette::AlternateBase, c(ColorRole::SurfaceContainerHighest));
    p.setColor(QPalette::Text, c(ColorRole::OnSurface));
    p.setColor(QPalette::PlaceholderText, c(ColorRole::OnSurfaceVariant));
    p.setColor(QPalette::Button, c(ColorRole::SurfaceContainerHighest));
    p.setColor(QPalette::ButtonText, c(ColorRole::OnSurface));
    p.setColor(QPalette::BrightText, c(ColorRole::Error));
    p.setColor(QPalette::Highlight, c(ColorRole::Primary));
    p.setColor(QPalette::HighlightedText, c(ColorRole::OnPrimary));
    p.setColor(QPalette::Link, c(ColorRole::Primary));
    p.setColor(QPalette::LinkVisited, c(ColorRole::Primary));
    p.setColor(QPalette::ToolTipBase, c(ColorRole::SurfaceContainerHighest));
    p.setColor(QPalette::ToolTipText, c(ColorRole::OnSurface));
    p.setColor(QPalette::Light, c(ColorRole::Surface));
    p.setColor(QPalette::Midlight, c(ColorRole::OutlineVariant));
    p.setColor(QPalette::Mid, c(ColorRole::Outline));
    p.setColor(QPalette::Dark, c(ColorRole::Outline));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, 90));
    const QColor disabledText = c(ColorRole::OnSurfaceVariant);
    p.setColor(QPalette::Disabled, QPalette::Text, disabledText);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabledText);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabledText);
    return p;
}

QString Style::styleSheetFor(const Theme &t)
{
    auto col = [&t](ColorRole role) { return cssColor(t.color(role)); };
    QString css;

    const TextStyle &body = t.textStyle(TextRole::BodyMedium);
    css += QStringLiteral("QWidget { color: %1; font-size: %2px; }\n").arg(col(ColorRole::OnSurface)).arg(body.size);

    for (int i = 0; i < int(TextRole::Count); ++i) {
        const auto role = TextRole(i);
        const TextStyle &s = t.textStyle(role);
        css += QStringLiteral("*[textRole=\"%1\"] { font-size: %2px; font-weight: %3; color: %4; }\n")
                   .arg(roleName(role))
                   .arg(s.size)
                   .arg(cssWeight(s.weight))
                   .arg(col(s.color));
    }
    // A widget's own weight (setTextWeight) over its role's and its button
    // variant's: the property is named twice so that the selector is more
    // specific than theirs (which name one property, and a variant its class).
    for (int weight = QFont::Thin; weight <= QFont::Black; weight += 100)
        css += QStringLiteral("*[textWeight=\"%1\"][textWeight=\"%1\"] { font-weight: %1; }\n").arg(weight);
    for (int i = 0; i < int(ColorRole::Count); ++i) {
        const auto role = ColorRole(i);
        css += QStringLiteral("*[colorRole=\"%1\"] { color: %2; }\n").arg(roleName(role), col(role));
        css += QStringLiteral("*[surfaceRole=\"%1\"] { background-color: %2; }\n").arg(roleName(role), col(role));
    }

    css += QStringLiteral("*[component=\"card\"] { background-color: %1; border-radius: %2px; }\n")
               .arg(cssColor(t.card.background), QString::number(t.card.radius));
    css += QStringLiteral("*[component=\"dialog\"] { background-color: %1; border-radius: %2px; }\n")
               .arg(cssColor(t.dialog.background), QString::number(t.dialog.radius));
    css += QStringLiteral("*[component=\"topBar\"] { background-color: %1; color: %2; }\n")
               .arg(col(ColorRole::TopBarBackground), col(ColorRole::TopBarForeground));
    css += QStringLiteral("*[component=\"snackBar\"] { border-radius: 4px; }\n");

    const InputStyle &in = t.input;
    const QString fill = in.fill.isValid() ? cssColor(in.fill) : col(ColorRole::Surface);
    css += QStringLiteral("QLineEdit, QTextEdit, QPlainTextEdit, QComboBox, QSpinBox {"
                          " background-color: %1; color: %2; border: %3px solid %4; border-radius: %5px;"
                          " padding: 6px 10px; }\n")
               .arg(fill, col(ColorRole::OnSurface), QString::number(in.idleBorderWidth),
                    cssColor(in.idleBorder), QString::number(in.radius));
    // A field's own icons stand in the margin by its edge (they are placed
    // from the border, not inside the padding): beside one, the text needs
    // no padding of its own, else a short field cuts its hint.
    css += QStringLiteral("QLineEdit[leadingIcon=\"true\"] { padding-left: 4px; }\n"
                          "QLineEdit[trailingIcon=\"true\"] { padding-right: 4px; }\n");
    // A combo box is a field with an arrow at its right end: no native
    // drop-down segment over its border; its list in the theme's colours.
    css += QStringLiteral("QComboBox { padding-right: 30px; }\n"
                          "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 28px;"
                          " border: none; background: transparent; }\n");
    if (!in.dropDownArrow.isEmpty()) {
        css += QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 14px; height: 14px; }\n").arg(in.dropDownArrow);
        // A push button that opens a menu (the language choice) shows the
        // same arrow inside its own rounded edge.
        css += QStringLiteral("QPushButton::menu-indicator { image: url(%1); width: 12px; height: 12px;"
                              " subcontrol-origin: padding; subcontrol-position: center right; right: 10px; }\n")
                   .arg(in.dropDownArrow);
    }
    if (!in.checkMark.isEmpty()) {
        // A check box: a rounded square with the fields' edge, filled with
        // the primary colour and its mark once ticked.
        css += QStringLiteral("QCheckBox { spacing: 8px; }\n"
                              "QCheckBox::indicator { width: 16px; height: 16px; border: 2px solid %1; border-radius: 4px;"
                              " background: transparent; }\n"
                              "QCheckBox::indicator:hover, QCheckBox::indicator:focus { border-color: %2; }\n"
                              "QCheckBox::indicator:checked { background-color: %2; border-color: %2; image: url(%3); }\n"
                              "QCheckBox::indicator:disabled { border-color: %4; }\n")
                   .arg(cssColor(in.idleBorder), col(ColorRole::Primary), in.checkMark, col(ColorRole::Outline));
    }
    css += QStringLiteral("QComboBox QAbstractItemView { background-color: %1; color: %2; border: 1px solid %3; outline: none;"
                          " selection-background-color: %4; selection-color: %5; }\n")
               .arg(col(ColorRole::Surface), col(ColorRole::OnSurface), col(ColorRole::Outline), col(ColorRole::PrimaryContainer),
                    col(ColorRole::OnPrimaryContainer));
    // Icon buttons (close, back, reload, a row's menu) are flat: a tint
    // under the pointer instead of the platform's bevel, and no menu arrow
    // beside the dots.
    css += QStringLiteral("QToolButton { border: none; background: transparent; border-radius: 8px; padding: 4px; }\n"
                          "QToolButton:hover { background-color: %1; }\n"
                          "QToolButton:pressed { background-color: %2; }\n"
                          "QToolButton::menu-indicator { image: none; width: 0; }\n")
               .arg(col(ColorRole::SurfaceContainerHighest), col(ColorRole::OutlineVariant));
    // A hidden password as small dots (U+2022): the large circle cut a long
    // password's first dot at the field's edge long before the field was full.
    css += QStringLiteral("QLineEdit { lineedit-password-character: 8226; }\n");
    css += QStringLiteral("QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QComboBox:focus, QSpinBox:focus {"
                          " border: %1px solid %2; }\n")
               .arg(QString::number(in.focusBorderWidth), cssColor(in.focusBorder));

    // The three pill-shaped variants are at least 42 high: a corner radius
    // larger than half the height would be dropped and leave square corners.
    css += QStringLiteral("QPushButton[variant=\"filled\"] { background-color: %1; color: %2; border: none;"
                          " border-radius: 20px; padding: 10px 24px; min-height: 22px; font-weight: 500; }\n")
               .arg(col(ColorRole::Primary), col(ColorRole::OnPrimary));
    css += QStringLiteral("QPushButton[variant=\"tonal\"] { background-color: %1; color: %2; border: none;"
                          " border-radius: 20px; padding: 10px 24px; min-height: 22px; font-weight: 500; }\n")
               .arg(col(ColorRole::PrimaryContainer), col(ColorRole::OnPrimaryContainer));
    css += QStringLiteral("QPushButton[variant=\"danger\"] { background-color: %1; color: %2; border: none;"
                          " border-radius: 20px; padding: 10px 24px; min-height: 22px; font-weight: 500; }\n")
               .arg(col(ColorRole::Error), col(ColorRole::OnError));
    css += QStringLiteral("QPushButton[variant=\"outlined\"] { background: transparent; color: %1;"
                          " border: 1px solid %2; border-radius: 20px; padding: 10px 24px; min-height: 22px; font-weight: 500; }\n")
               .arg(col(ColorRole::Primary), col(ColorRole::Outline));
    css += QStringLiteral("QPushButton[variant=\"text\"] { background: transparent; color: %1; border: none;"
                          " padding: 10px 12px; font-weight: 500; }\n")
               .arg(col(ColorRole::Primary));
    css += QStringLiteral("QPushButton:disabled { color: %1; }\n").arg(col(ColorRole::OnSurfaceVariant));
    // A disabled filled, tonal or danger button keeps only its outline and
    // grey text: its grey text on the coloured fill could not be read, and a
    // grey fill stood out in the dark theme as the brightest thing around.
    css += QStringLiteral("QPushButton[variant=\"filled\"]:disabled, QPushButton[variant=\"tonal\"]:disabled,"
                          " QPushButton[variant=\"danger\"]:disabled {"
                          " background-color: transparent; color: %1; border: 1px solid %2; }\n")
               .arg(col(ColorRole::OnSurfaceVariant), col(ColorRole::Outline));
    // A busy button is disabled too but keeps its colours (its ring and busy
    // text are drawn for them).
    css += QStringLiteral("QPushButton[variant=\"filled\"][busy=\"true\"]:disabled { background-color: %1; color: %2; border: none; }\n"
                          "QPushButton[variant=\"tonal\"][busy=\"true\"]:disabled { background-color: %3; color: %4; border: none; }\n"
                          "QPushButton[variant=\"danger\"][busy=\"true\"]:disabled { background-color: %5; color: %6; border: none; }\n")
               .arg(col(ColorRole::Primary), col(ColorRole::OnPrimary), col(ColorRole::PrimaryContainer), col(ColorRole::OnPrimaryContainer),
                    col(ColorRole::Error), col(ColorRole::OnError));

    // Thin scroll bars: a rounded handle on a clear groove, no arrow buttons.
    css += QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }\n"
                          "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }\n"
                          "QScrollBar::handle { background-color: %1; border-radius: 3px; margin: 2px; }\n"
                          "QScrollBar::handle:vertical { min-height: 32px; }\n"
                          "QScrollBar::handle:horizontal { min-width: 32px; }\n"
                          "QScrollBar::handle:hover, QScrollBar::handle:pressed { background-color: %2; }\n"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }\n"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n")
               .arg(col(ColorRole::OutlineVariant), col(ColorRole::Outline));
    return css;
}

void Style::apply(const Theme &theme)
{
    const QString sheet = styleSheetFor(theme);
    const QPalette palette = paletteFor(theme);
    const bool same = m_applied && qApp && qApp->styleSheet() == sheet && theme.name == m_theme.name;
    m_theme = theme;
    m_applied = true;
    if (same)
        return;
    if (qApp) {
        QApplication::setPalette(palette);
        qApp->setStyleSheet(sheet);
    }
    emit themeChanged();
}

void Style::setRoleProperty(QWidget *widget, const char *name, const QString &value)
{
    if (!widget)
        return;
    if (widget->property(name).toString() == value)
        return;
    widget->setProperty(name, value);
    // Property selectors are matched when a widget is polished.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

void Style::setTextRole(QWidget *widget, TextRole role)
{
    setRoleProperty(widget, "textRole", roleName(role));
}

void Style::setTextRole(QWidget *widget, TextRole role, QFont::Weight weight)
{
    setTextRole(widget, role);
    setTextWeight(widget, weight);
}

void Style::setTextWeight(QWidget *widget, std::optional<QFont::Weight> weight)
{
    setRoleProperty(widget, "textWeight", weight ? QString::number(cssWeight(*weight)) : QString());
}

void Style::setColorRole(QWidget *widget, ColorRole role)
{
    setRoleProperty(widget, "colorRole", roleName(role));
}

void Style::setSurfaceRole(QWidget *widget, ColorRole role)
{
    if (widget)
        widget->setAttribute(Qt::WA_StyledBackground, true);
    setRoleProperty(widget, "surfaceRole", roleName(role));
}

void Style::setComponent(QWidget *widget, Component component)
{
    if (widget)
        widget->setAttribute(Qt::WA_StyledBackground, true);
    setRoleProperty(widget, "component", componentName(component));
}

void Style::setButtonVariant(QWidget *button, ButtonVariant variant)
{
    setRoleProperty(button, "variant", variantName(variant));
}

} // namespace velmora::ui
