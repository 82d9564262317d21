#pragma once

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

namespace velmora::app {

// In this order: the stored texts are "system", "light" and "dark".
enum class ThemeMode { System, Light, Dark };

QString themeModeName(ThemeMode mode);
// "light" and "dark" give their modes; any other text gives System.
ThemeMode themeModeFromName(const QString &name);

// Holds and saves the theme mode (preference `theme_mode`). Its first state is
// System; the saved mode replaces it as soon as the preferences have been
// read, which happens after the first state was handed out.
class ThemeProvider : public QObject {
    Q_OBJECT
public:
    explicit ThemeProvider(QObject *parent = nullptr);

    // The first state: starts loadThemeMode (once, not waited for) and
    // answers System.
    ThemeMode build();
    ThemeMode state() const { return m_state; }
    bool loadStarted() const { return m_loadStarted; }

    // Reads `theme_mode`; sets the state when a text is stored and differs.
    QCoro::Task<void> loadThemeMode();
    // System -> Light -> Dark -> System; completes when the new mode is saved.
    QCoro::Task<void> toggleTheme();
    // Sets the state at once, then saves it; a failure to save is ignored.
    QCoro::Task<void> setThemeMode(ThemeMode mode);

    // Whether the dark theme applies, given the desktop's preference for
    // System.
    bool isDark(bool systemPrefersDark) const;

signals:
    void stateChanged(velmora::app::ThemeMode mode);

private:
    void setState(ThemeMode mode);

    ThemeMode m_state = ThemeMode::System;
    bool m_loadStarted = false;
};

// The process-wide theme mode holder.
ThemeProvider &themeProviderProvider();

} // namespace velmora::app
