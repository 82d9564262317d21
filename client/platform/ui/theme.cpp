#include "platform/ui/theme.h"

namespace velmora::ui {

QString roleName(ColorRole role)
{
    switch (role) {
    case ColorRole::Primary: return QStringLiteral("primary");
    case ColorRole::OnPrimary: return QStringLiteral("onPrimary");
    case ColorRole::PrimaryContainer: return QStringLiteral("primaryContainer");
    case ColorRole::OnPrimaryContainer: return QStringLiteral("onPrimaryContainer");
    case ColorRole::Secondary: return QStringLiteral("secondary");
    case ColorRole::OnSecondary: return QStringLiteral("onSecondary");
    case ColorRole::Tertiary: return QStringLiteral("tertiary");
    case ColorRole::OnTertiary: return QStringLiteral("onTertiary");
    case ColorRole::Error: return QStringLiteral("error");
    case ColorRole::OnError: return QStringLiteral("onError");
    case ColorRole::ErrorContainer: return QStringLiteral("errorContainer");
    case ColorRole::OnErrorContainer: return QStringLiteral("onErrorContainer");
    case ColorRole::Surface: return QStringLiteral("surface");
    case ColorRole::OnSurface: return QStringLiteral("onSurface");
    case ColorRole::SurfaceContainerHighest: return QStringLiteral("surfaceContainerHighest");
    case ColorRole::OnSurfaceVariant: return QStringLiteral("onSurfaceVariant");
    case ColorRole::Outline: return QStringLiteral("outline");
    case ColorRole::OutlineVariant: return QStringLiteral("outlineVariant");
    case ColorRole::Background: return QStringLiteral("background");
    case ColorRole::OnBackground: return QStringLiteral("onBackground");
    case ColorRole::PageBackground: return QStringLiteral("pageBackground");
    case ColorRole::TopBarBackground: return QStringLiteral("topBarBackground");
    case ColorRole::TopBarForeground: return QStringLiteral("topBarForeground");
    case ColorRole::Success: return QStringLiteral("success");
    case ColorRole::Notice: return QStringLiteral("notice");
    case ColorRole::Count: break;
    }
    return {};
}

QString roleName(TextRole role)
{
    switch (role) {
    case TextRole::DisplayLarge: return QStringLiteral("displayLarge");
    case TextRole::DisplayMedium: return QStringLiteral("displayMedium");
    case TextRole::DisplaySmall: return QStringLiteral("displaySmall");
    case TextRole::HeadlineLarge: return QStringLiteral("headlineLarge");
    case TextRole::HeadlineMedium: return QStringLiteral("headlineMedium");
    case TextRole::HeadlineSmall: return QStringLiteral("headlineSmall");
    case TextRole::TitleLarge: return QStringLiteral("titleLarge");
    case TextRole::TitleMedium: return QStringLiteral("titleMedium");
    case TextRole::TitleSmall: return QStringLiteral("titleSmall");
    case TextRole::BodyLarge: return QStringLiteral("bodyLarge");
    case TextRole::BodyMedium: return QStringLiteral("bodyMedium");
    case TextRole::BodySmall: return QStringLiteral("bodySmall");
    case TextRole::LabelLarge: return QStringLiteral("labelLarge");
    case TextRole::LabelMedium: return QStringLiteral("labelMedium");
    case TextRole::LabelSmall: return QStringLiteral("labelSmall");
    case TextRole::TopBarTitle: return QStringLiteral("topBarTitle");
    case TextRole::Count: break;
    }
    return {};
}

} // namespace velmora::ui
