/*
 * Converts theme modes to and from their stored texts, and keeps one process-wide current mode
 * that starts as System. The first build schedules a one-time read of the saved mode, which may
 * replace that state later. toggleTheme and setThemeMode change the state first and then save it.
 * Every change goes through setState, which emits stateChanged only when the mode actually
 * differs.
 */
#include "app/providers/theme_provider.h"

#include "platform/prefs/preferences.h"

#include <QTimer>
#include <exception>

namespace velmora::app {

// A value outside the three cases falls through the switch and is stored as "system".
QString themeModeName(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::Light: return QStringLiteral("light");
    case ThemeMode::Dark: return QStringLiteral("dark");
    case ThemeMode::System: break;
    }
    return QStringLiteral("system");
}

// Matching is exact and case-sensitive, so "Dark" or an empty text gives System.
ThemeMode themeModeFromName(const QString &name)
{
    if (name == QLatin1String("light"))
        return ThemeMode::Light;
    if (name == QLatin1String("dark"))
        return ThemeMode::Dark;
    return ThemeMode::System;
}

ThemeProvider::ThemeProvider(QObject *parent) : QObject(parent) {}

ThemeMode ThemeProvider::build()
{
    // Only the first call schedules a load; later calls answer System again, even after the loaded
    // state became Dark.
    if (!m_loadStarted) {
        m_loadStarted = true;
        // Not waited for: the preferences are read on the next turn of the
        // event loop, after the first state was used.
        QTimer::singleShot(0, this, [this] { loadThemeMode(); });
    }
    return ThemeMode::System;
}

QCoro::Task<void> ThemeProvider::loadThemeMode()
{
    try {
        const Preferences &prefs = Preferences::instance();
        // When no mode is saved, the state is left alone and no signal is emitted.
        if (prefs.contains(QString::fromLatin1(Preferences::kThemeMode))) {
            const ThemeMode saved = themeModeFromName(prefs.getString(QString::fromLatin1(Preferences::kThemeMode)));
            setState(saved);
        }
    } catch (const std::exception &) {
        // The present state stays.
    }
    co_return;
}

QCoro::Task<void> ThemeProvider::toggleTheme()
{
    // All three cases assign next, so for example Dark goes to System.
    ThemeMode next = ThemeMode::Light;
    switch (m_state) {
    case ThemeMode::System: next = ThemeMode::Light; break;
    case ThemeMode::Light: next = ThemeMode::Dark; break;
    case ThemeMode::Dark: next = ThemeMode::System; break;
    }
    co_await setThemeMode(next);
}

QCoro::Task<void> ThemeProvider::setThemeMode(ThemeMode mode)
{
    // The state changes before the save is attempted, so listeners see the new mode even when
    // saving throws.
    setState(mode);
    try {
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kThemeMode), themeModeName(mode));
    } catch (const std::exception &) {
        // Not saved; the mode holds for this run.
    }
    co_return;
}

bool ThemeProvider::isDark(bool systemPrefersDark) const
{
    switch (m_state) {
    case ThemeMode::Light: return false;
    case ThemeMode::Dark: return true;
    case ThemeMode::System: break;
    }
    // Only in System does the caller's desktop preference decide.
    return systemPrefersDark;
}

void ThemeProvider::setState(ThemeMode mode)
{
    // A saved "system" loaded at start emits nothing, because it equals the first state.
    if (mode == m_state)
        return;
    m_state = mode;
    emit stateChanged(mode);
}

ThemeProvider &themeProviderProvider()
{
    // Process-wide, never destroyed; its first state is built when it is
    // first reached.
    static ThemeProvider *provider = [] {
        // Parentless and never deleted; the scheduled load runs once an event loop handles the
        // zero-delay timer.
        auto *p = new ThemeProvider;
        p->build();
        return p;
    }();
    return *provider;
}

} // namespace velmora::app
