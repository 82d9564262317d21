// The application view in system mode follows the desktop's colour scheme
// as the settings portal reports it, live. Runs on its own session bus.

#include "fake_settings_portal.h"
#include "platform/prefs/preferences.h"
#include "app/providers/theme_provider.h"
#include "platform/ui/style.h"
#include "app/ui/velmora_app.h"

#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace velmora::app;
using velmora::ui::Style;

class TestThemeSystem : public QObject {
    Q_OBJECT
private slots:
    void systemModeFollowsThePortal()
    {
        velmora::testing::FakePortal *portal = velmora::testing::startFakePortal();
        QVERIFY(portal);
        portal->value = 1; // prefer dark

        VelmoraApp app;
        app.resize(1280, 800);
        app.show();
        QCOMPARE(themeProviderProvider().state(), ThemeMode::System);
        QTRY_VERIFY(app.isDark());
        QCOMPARE(Style::instance().theme().name, QStringLiteral("dark"));
        QCOMPARE(Style::instance().color(velmora::ui::ColorRole::Primary), QColor(0xFF6B95FF));

        portal->change(2); // prefer light
        QTRY_VERIFY(!app.isDark());
        QCOMPARE(Style::instance().theme().name, QStringLiteral("light"));

        // A chosen mode wins over the desktop.
        QCoro::waitFor(themeProviderProvider().setThemeMode(ThemeMode::Dark));
        QVERIFY(app.isDark());
        portal->change(1);
        QCoro::waitFor(themeProviderProvider().setThemeMode(ThemeMode::Light));
        QVERIFY(!app.isDark());
        QCOMPARE(Style::instance().theme().name, QStringLiteral("light"));

        // Back to system: the desktop's dark preference applies again.
        QCoro::waitFor(themeProviderProvider().setThemeMode(ThemeMode::System));
        QTRY_VERIFY(app.isDark());
        QCOMPARE(velmora::Preferences::instance().themeMode(), QStringLiteral("system"));
    }
};

QTEST_MAIN(TestThemeSystem)
#include "tst_theme_system.moc"
