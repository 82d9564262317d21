#include "app/ui/app_theme.h"

namespace velmora::app {

using ui::ColorRole;
using ui::TextRole;

namespace {

// Text styles are the same in both themes; only the colours of the roles
// they name differ.
void setTextStyles(ui::Theme &theme)
{
    struct Row {
        TextRole role;
        int size;
        QFont::Weight weight;
        ColorRole color;
    };
    const Row rows[] = {
        {TextRole::DisplayLarge, 32, QFont::Bold, ColorRole::OnSurface},
        {TextRole::DisplayMedium, 28, QFont::Bold, ColorRole::OnSurface},
        {TextRole::DisplaySmall, 24, QFont::Bold, ColorRole::OnSurface},
        {TextRole::HeadlineLarge, 20, QFont::DemiBold, ColorRole::OnSurface},
        {TextRole::HeadlineMedium, 18, QFont::DemiBold, ColorRole::OnSurface},
        {TextRole::HeadlineSmall, 16, QFont::DemiBold, ColorRole::OnSurface},
        {TextRole::TitleLarge, 18, QFont::DemiBold, ColorRole::OnSurface},
        {TextRole::TitleMedium, 16, QFont::Medium, ColorRole::OnSurface},
        {TextRole::TitleSmall, 14, QFont::Medium, ColorRole::OnSurface},
        {TextRole::BodyLarge, 16, QFont::Normal, ColorRole::OnSurface},
        {TextRole::BodyMedium, 14, QFont::Normal, ColorRole::OnSurface},
        {TextRole::BodySmall, 12, QFont::Normal, ColorRole::OnSurfaceVariant},
        {TextRole::LabelLarge, 14, QFont::Medium, ColorRole::OnSurface},
        {TextRole::LabelMedium, 12, QFont::Medium, ColorRole::OnSurface},
        {TextRole::LabelSmall, 11, QFont::Medium, ColorRole::OnSurfaceVariant},
        {TextRole::TopBarTitle, 18, QFont::DemiBold, ColorRole::TopBarForeground},
    };
    for (const Row &row : rows)
        theme.textStyle(row.role) = ui::TextStyle{row.size, row.weight, row.color};
}

// The colour roles of both themes, side by side.
struct ColorRow {
    ColorRole role;
    QRgb light;
    QRgb dark;
};

constexpr QRgb kWhite = 0xFFFFFFFF;
const QString kDropDownArrow = QStringLiteral(":/assets/icons/chevron_down.svg");
// The check mark in each theme's text colour on the primary colour.
const QString kCheckOnLight = QStringLiteral(":/assets/icons/check_white.svg");
const QString kCheckOnDark = QStringLiteral(":/assets/icons/check_navy.svg");

const ColorRow kColorRows[] = {
    {ColorRole::Primary, 0xFF2E5DD5, 0xFF6B95FF},
    {ColorRole::OnPrimary, kWhite, 0xFF0F172A},
    {ColorRole::PrimaryContainer, 0xFFE3F2FD, 0xFF253C7A},
    {ColorRole::OnPrimaryContainer, 0xFF0D47A1, 0xFFB8D4FF},
    {ColorRole::Secondary, 0xFF39D2C0, 0xFF4FA5A0},
    {ColorRole::OnSecondary, kWhite, 0xFFE0F7F5},
    {ColorRole::Tertiary, 0xFFEE8B60, 0xFFC77A5A},
    {ColorRole::OnTertiary, kWhite, 0xFFFFE5D9},
    // Error text stands on the page, the cards and the fields: the dark
    // theme's red is light enough for all three, so what stands on it (a
    // danger button's label) is dark.
    {ColorRole::Error, 0xFFB00020, 0xFFFF8A80},
    {ColorRole::OnError, kWhite, 0xFF5C0011},
    // In the light theme the toolkit's default: the error colours themselves.
    {ColorRole::ErrorContainer, 0xFFB00020, 0xFF6B2525},
    {ColorRole::OnErrorContainer, kWhite, 0xFFFCC9C9},
    {ColorRole::Surface, kWhite, 0xFF1E293B},
    {ColorRole::OnSurface, 0xFF1A1A1A, 0xFFE2E8F0},
    {ColorRole::SurfaceContainerHighest, 0xFFF5F5F5, 0xFF2D3748},
    {ColorRole::OnSurfaceVariant, 0xFF5F6673, 0xFFA0AEC0},
    {ColorRole::Outline, 0xFFE5E7EB, 0xFF475569},
    {ColorRole::OutlineVariant, 0xFFF3F4F6, 0xFF334155},
    {ColorRole::Background, kWhite, 0xFF121212},
    {ColorRole::OnBackground, 0xFF000000, kWhite},
    {ColorRole::PageBackground, 0xFFF8FAFC, 0xFF0F172A},
    {ColorRole::TopBarBackground, kWhite, 0xFF1E293B},
    {ColorRole::TopBarForeground, 0xFF1E293B, kWhite},
    // Successes in green, notices in orange. The green is deep enough for
    // white text, as on the saved-file bar.
    {ColorRole::Success, 0xFF2E7D32, 0xFF2E7D32},
    {ColorRole::Notice, 0xFFFF9800, 0xFFFF9800},
};

ui::Theme buildTheme(bool dark)
{
    ui::Theme t;
    t.name = dark ? QStringLiteral("dark") : QStringLiteral("light");
    t.dark = dark;
    for (const ColorRow &row : kColorRows)
        t.setColor(row.role, QColor::fromRgba(dark ? row.dark : row.light));
    setTextStyles(t);
    return t;
}

} // namespace

ui::Theme buildLightTheme()
{
    ui::Theme t = buildTheme(false);
    // Component defaults of the toolkit.
    t.card = ui::CardStyle{QColor(kWhite), 1, 12};
    t.dialog = ui::DialogStyle{QColor(kWhite), 28};
    // The idle border is a field's only edge: dark enough to be seen (3:1).
    t.input = ui::InputStyle{QColor(), 4, 1, QColor(0xFF8A919C), 2, QColor(0xFF2E5DD5), kDropDownArrow, kCheckOnLight};
    return t;
}

ui::Theme buildDarkTheme()
{
    ui::Theme t = buildTheme(true);
    t.card = ui::CardStyle{QColor(0xFF1E293B), 2, 12};
    t.dialog = ui::DialogStyle{QColor(0xFF1E293B), 16};
    // The fill is close to the surfaces around it: the idle border draws the
    // field's edge (3:1 against them).
    t.input = ui::InputStyle{QColor(0xFF334155), 12, 1, QColor(0xFF7F8EA3), 2, QColor(0xFF5B8FFF), kDropDownArrow, kCheckOnDark};
    return t;
}

} // namespace velmora::app
