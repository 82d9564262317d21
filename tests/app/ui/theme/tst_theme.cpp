/*
 * Tests the two built themes and the ThemeProvider, which holds the current ThemeMode, reads the
 * saved mode from the shared Preferences singleton and writes changes back. A provider starts in
 * System, and build() starts a single asynchronous load whose result arrives later through
 * stateChanged. setThemeMode and toggleTheme change the state, emit, then save. The provider's
 * tasks are QCoro tasks that the tests finish with waitFor. The last tests pin colours, text
 * styles and component styles of the light and dark themes.
 */
#include "app/ui/app_theme.h"
#include "platform/prefs/preferences.h"
#include "app/providers/theme_provider.h"

#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace velmora::app;
using velmora::Preferences;
using velmora::ui::ColorRole;
using velmora::ui::TextRole;

namespace {

QString savedMode()
{
    return Preferences::instance().getString(QString::fromLatin1(Preferences::kThemeMode), QStringLiteral("<none>"));
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    // Preferences is one shared instance that outlives each test function, so the saved mode is
    // removed before every test; tests that need a stored value write it themselves.
    void init() { Preferences::instance().remove(QString::fromLatin1(Preferences::kThemeMode)); }

    void modeNames()
    {
        QCOMPARE(themeModeName(ThemeMode::System), QStringLiteral("system"));
        QCOMPARE(themeModeName(ThemeMode::Light), QStringLiteral("light"));
        QCOMPARE(themeModeName(ThemeMode::Dark), QStringLiteral("dark"));
        QCOMPARE(themeModeFromName("dark"), ThemeMode::Dark);
        QCOMPARE(themeModeFromName("light"), ThemeMode::Light);
        // Names are matched exactly: "Dark" with a capital and the empty text both fall back to
        // System, as any unknown name does.
        QCOMPARE(themeModeFromName("Dark"), ThemeMode::System);
        QCOMPARE(themeModeFromName(""), ThemeMode::System);
    }

    void savedDarkArrivesAfterTheFirstState()
    {
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kThemeMode), QStringLiteral("dark"));
        ThemeProvider provider;
        QSignalSpy changed(&provider, &ThemeProvider::stateChanged);
        QVERIFY(!provider.loadStarted());
        // build() returns System and the state stays System until the event loop runs, so the
        // first frame never waits for Preferences.
        QCOMPARE(provider.build(), ThemeMode::System);
        QVERIFY(provider.loadStarted());
        QCOMPARE(provider.state(), ThemeMode::System); // the first frame
        // QTRY_COMPARE spins the event loop until the load lands; exactly one stateChanged is
        // expected, for System to Dark.
        QTRY_COMPARE(provider.state(), ThemeMode::Dark);
        QCOMPARE(changed.count(), 1);
        // A second build starts no second load.
        QCOMPARE(provider.build(), ThemeMode::System);
        QCOMPARE(provider.state(), ThemeMode::Dark);
    }

    void savedTextsGiveModes_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<ThemeMode>("mode");
        QTest::newRow("light") << "light" << ThemeMode::Light;
        QTest::newRow("dark") << "dark" << ThemeMode::Dark;
        QTest::newRow("system") << "system" << ThemeMode::System;
        // Unknown and empty stored texts give System; compare nothingStoredKeepsThePresentMode,
        // where a missing key changes nothing.
        QTest::newRow("unknown") << "purple" << ThemeMode::System;
        QTest::newRow("empty") << "" << ThemeMode::System;
    }
    void savedTextsGiveModes()
    {
        QFETCH(QString, stored);
        QFETCH(ThemeMode, mode);
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kThemeMode), stored);
        ThemeProvider provider;
        // Start from another mode so that "system" is a visible change too.
        QCoro::waitFor(provider.setThemeMode(ThemeMode::Light));
        // setThemeMode saved "light" over the stored text, so the row's text is written again
        // before the load reads it.
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kThemeMode), stored);
        QCoro::waitFor(provider.loadThemeMode());
        QCOMPARE(provider.state(), mode);
    }

    void nothingStoredKeepsThePresentMode()
    {
        ThemeProvider provider;
        QCoro::waitFor(provider.setThemeMode(ThemeMode::Dark));
        // Removing the key after setThemeMode saved "dark" leaves nothing to read, and the load
        // must then keep Dark instead of falling back to System.
        Preferences::instance().remove(QString::fromLatin1(Preferences::kThemeMode));
        QCoro::waitFor(provider.loadThemeMode());
        QCOMPARE(provider.state(), ThemeMode::Dark);
    }

    void toggleCyclesAndSaves()
    {
        ThemeProvider provider;
        QSignalSpy changed(&provider, &ThemeProvider::stateChanged);
        QCOMPARE(provider.state(), ThemeMode::System);
        // One toggle step: System goes to Light, Light to Dark, Dark back to System, and each step
        // saves the new mode's name and emits once, three in all.
        QCoro::waitFor(provider.toggleTheme());
        QCOMPARE(provider.state(), ThemeMode::Light);
        QCOMPARE(savedMode(), QStringLiteral("light"));
        QCoro::waitFor(provider.toggleTheme());
        QCOMPARE(provider.state(), ThemeMode::Dark);
        QCOMPARE(savedMode(), QStringLiteral("dark"));
        QCoro::waitFor(provider.toggleTheme());
        QCOMPARE(provider.state(), ThemeMode::System);
        QCOMPARE(savedMode(), QStringLiteral("system"));
        QCOMPARE(changed.count(), 3);
        // What was saved is what the next run reads.
        ThemeProvider next;
        // The second provider is set to Dark first so that reading the saved "light" is a visible
        // change.
        QCoro::waitFor(next.setThemeMode(ThemeMode::Dark));
        Preferences::instance().setValue(QString::fromLatin1(Preferences::kThemeMode), QStringLiteral("light"));
        QCoro::waitFor(next.loadThemeMode());
        QCOMPARE(next.state(), ThemeMode::Light);
    }

    void setThemeModeChangesTheStateBeforeSaving()
    {
        ThemeProvider provider;
        ThemeMode seenInSignal = ThemeMode::System;
        QString savedWhenSignalled;
        // Same-thread connection, so the lambda runs inside the emit; the saved mode it reads
        // shows whether saving has happened yet.
        connect(&provider, &ThemeProvider::stateChanged, this, [&](ThemeMode mode) {
            seenInSignal = mode;
            savedWhenSignalled = savedMode();
        });
        QCoro::waitFor(provider.setThemeMode(ThemeMode::Dark));
        QCOMPARE(seenInSignal, ThemeMode::Dark);
        QCOMPARE(savedWhenSignalled, QStringLiteral("<none>"));
        QCOMPARE(savedMode(), QStringLiteral("dark"));
    }

    void darkness()
    {
        ThemeProvider provider;
        // In System mode isDark gives back its argument; Light and Dark ignore it and give false
        // and true.
        QVERIFY(!provider.isDark(false));
        QVERIFY(provider.isDark(true));
        QCoro::waitFor(provider.setThemeMode(ThemeMode::Light));
        QVERIFY(!provider.isDark(true));
        QCoro::waitFor(provider.setThemeMode(ThemeMode::Dark));
        QVERIFY(provider.isDark(false));
    }

    void processProviderIsBuiltOnFirstUse()
    {
        ThemeProvider &provider = themeProviderProvider();
        QVERIFY(provider.loadStarted());
        // themeProviderProvider returns the same instance on every call and has already started
        // its load by the first return.
        QCOMPARE(&themeProviderProvider(), &provider);
    }

    void themeColours_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<ColorRole>("role");
        QTest::addColumn<QColor>("color");
        auto row = [](const char *name, bool dark, ColorRole role, QRgb argb) {
            // Colours are given as ARGB with full alpha, so the comparison covers the alpha
            // channel as well.
            QTest::newRow(name) << dark << role << QColor::fromRgba(argb);
        };
        row("light primary", false, ColorRole::Primary, 0xFF2E5DD5);
        row("light on surface", false, ColorRole::OnSurface, 0xFF1A1A1A);
        row("light page", false, ColorRole::PageBackground, 0xFFF8FAFC);
        row("light error", false, ColorRole::Error, 0xFFB00020);
        row("light top bar fg", false, ColorRole::TopBarForeground, 0xFF1E293B);
        row("light highest", false, ColorRole::SurfaceContainerHighest, 0xFFF5F5F5);
        row("dark primary", true, ColorRole::Primary, 0xFF6B95FF);
        row("dark on primary", true, ColorRole::OnPrimary, 0xFF0F172A);
        row("dark surface", true, ColorRole::Surface, 0xFF1E293B);
        row("dark on surface", true, ColorRole::OnSurface, 0xFFE2E8F0);
        row("dark variant", true, ColorRole::OnSurfaceVariant, 0xFFA0AEC0);
        row("dark error container", true, ColorRole::ErrorContainer, 0xFF6B2525);
        row("dark on error container", true, ColorRole::OnErrorContainer, 0xFFFCC9C9);
        row("dark background", true, ColorRole::Background, 0xFF121212);
        row("dark page", true, ColorRole::PageBackground, 0xFF0F172A);
        row("dark outline variant", true, ColorRole::OutlineVariant, 0xFF334155);
    }
    void themeColours()
    {
        QFETCH(bool, dark);
        QFETCH(ColorRole, role);
        QFETCH(QColor, color);
        const auto theme = dark ? buildDarkTheme() : buildLightTheme();
        // The dark flag must match the builder used, as well as the role's colour.
        QCOMPARE(theme.dark, dark);
        QCOMPARE(theme.color(role), color);
    }

    void everyRoleHasAColour()
    {
        for (const auto &theme : {buildLightTheme(), buildDarkTheme()}) {
            // Colours are indexed by role number; an invalid entry means a role was left without a
            // colour, and the failure names that role.
            for (int i = 0; i < int(ColorRole::Count); ++i)
                QVERIFY2(theme.colors[i].isValid(), qPrintable(velmora::ui::roleName(ColorRole(i))));
        }
    }

    void textStyles()
    {
        const auto light = buildLightTheme();
        const auto dark = buildDarkTheme();
        for (const auto *t : {&light, &dark}) {
            QCOMPARE(t->textStyle(TextRole::DisplayLarge).size, 32);
            QCOMPARE(t->textStyle(TextRole::DisplayLarge).weight, QFont::Bold);
            QCOMPARE(t->textStyle(TextRole::HeadlineSmall).size, 16);
            QCOMPARE(t->textStyle(TextRole::HeadlineSmall).weight, QFont::DemiBold);
            QCOMPARE(t->textStyle(TextRole::TitleMedium).weight, QFont::Medium);
            QCOMPARE(t->textStyle(TextRole::LabelSmall).size, 11);
            // Text styles hold a colour role, not a colour, so the same style resolves to each
            // theme's own palette.
            QCOMPARE(t->textStyle(TextRole::BodySmall).color, ColorRole::OnSurfaceVariant);
            QCOMPARE(t->textStyle(TextRole::LabelSmall).color, ColorRole::OnSurfaceVariant);
            QCOMPARE(t->textStyle(TextRole::BodyMedium).color, ColorRole::OnSurface);
        }
        // Dark-only component styles.
        QCOMPARE(dark.dialog.radius, 16);
        // The dark dialog background is the same value as the dark Surface row above.
        QCOMPARE(dark.dialog.background, QColor(0xFF1E293B));
        QCOMPARE(dark.card.radius, 12);
        QCOMPARE(dark.card.elevation, 2);
        QCOMPARE(dark.input.fill, QColor(0xFF334155));
        QCOMPARE(dark.input.focusBorder, QColor(0xFF5B8FFF));
        QCOMPARE(dark.input.focusBorderWidth, 2);
        QCOMPARE(dark.input.radius, 12);
        // The light theme leaves the input fill unset, an invalid QColor.
        QVERIFY(!light.input.fill.isValid());
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
