// The shell seam without widgets: AppShell hands every call to the surface
// installed (here a fake), answers "nothing shown" without one, and the
// update service reaches the screen only through it. Links AppServices alone.

#include "app/services/update_service.h"
#include "app/shell/app_shell.h"

#include <QCoreApplication>
#include <QtTest>

#include "velmora_test/await_task.h"

using namespace velmora::app;

namespace {

// A recording ShellSurface: each override stores what it was asked to show in a public list or
// counter, so a slot can read back which calls reached the surface. Its pickers answer at once
// with values a test can recognise: pickFiles gives back the first filter, or "none" without one,
// and pickSaveFile puts "/chosen/" before the suggested name. Either answer differs from the empty
// optional AppShell gives when no surface is installed.
class FakeSurface : public ShellSurface {
public:
    QStringList routes;
    QList<ShellSnackBar> bars;
    QList<QString> dialogs;
    int fronts = 0;
    // isShown answers this flag. It starts true, so a view counts as shown until a slot clears it.
    bool shown = true;

    bool pushNamed(const QString &route, const QVariantMap &, QObject *, QObject *) override
    {
        routes << route;
        return true;
    }
    QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters) override
    {
        co_return QStringList{nameFilters.value(0, QStringLiteral("none"))};
    }
    QCoro::Task<std::optional<QString>> pickSaveFile(QString suggestedName, std::optional<QString>) override
    {
        co_return QStringLiteral("/chosen/") + suggestedName;
    }
    QCoro::Task<void> bringToFront() override
    {
        ++fronts;
        co_return;
    }
    bool isShown(QObject *) override { return shown; }
    bool showSnackBar(QObject *, const ShellSnackBar &bar) override
    {
        bars << bar;
        return true;
    }
    QObject *showUpdateDialog(QObject *, const UpdateManifest &manifest) override
    {
        dialogs << manifest.version;
        // Returning nullptr keeps the fake free of widgets. The manifest's version is still
        // recorded, so a slot can check whether a dialog was asked for at all.
        return nullptr;
    }
};

} // namespace

// Every slot installs its surface and puts back the one install returned before it ends. Without
// that, slots would depend on their order, and a stack-allocated fake could stay installed after
// it is destroyed.
class TestAppShell : public QObject {
    Q_OBJECT

private slots:
    void withoutASurfaceNothingIsShown()
    {
        // install answers the surface it replaces; keeping it lets the slot restore the earlier
        // state at the end.
        ShellSurface *before = AppShell::install(nullptr);
        QObject view;
        QVERIFY(!AppShell::pushNamed(QStringLiteral("/dashboard"), {}, nullptr, &view));
        QVERIFY(!AppShell::isShown(&view));
        QVERIFY(!AppShell::showSnackBar(&view, ShellSnackBar{QStringLiteral("x")}));
        QCOMPARE(AppShell::showUpdateDialog(&view, UpdateManifest{}), nullptr);
        QCOMPARE(velmora::test_support::awaitTask(AppShell::pickFiles()), std::nullopt);
        QCOMPARE(velmora::test_support::awaitTask(AppShell::pickSaveFile(QStringLiteral("a.txt"), std::nullopt)), std::nullopt);
        // bringToFront has no result, so awaiting it only checks that it finishes when no surface
        // is installed.
        velmora::test_support::awaitTask(AppShell::bringToFront());
        AppShell::install(before);
    }

    void callsGoToTheInstalledSurface()
    {
        FakeSurface fake;
        ShellSurface *before = AppShell::install(&fake);
        QCOMPARE(AppShell::surface(), &fake);
        QObject view;
        QVERIFY(AppShell::pushNamed(QStringLiteral("/history"), {}, nullptr, &view));
        QCOMPARE(fake.routes, QStringList{QStringLiteral("/history")});
        QCOMPARE(velmora::test_support::awaitTask(AppShell::pickFiles({QStringLiteral("Images (*.png)")})),
                 std::optional<QStringList>(QStringList{QStringLiteral("Images (*.png)")}));
        QCOMPARE(velmora::test_support::awaitTask(AppShell::pickSaveFile(QStringLiteral("a.txt"), std::nullopt)),
                 std::optional<QString>(QStringLiteral("/chosen/a.txt")));
        velmora::test_support::awaitTask(AppShell::bringToFront());
        QCOMPARE(fake.fronts, 1);
        fake.shown = false;
        QVERIFY(!AppShell::isShown(&view));
        // With the fake's flag false, both a real view and a null view report not shown, so the
        // answer comes from the surface and not from the view pointer.
        QVERIFY(!AppShell::isShown(nullptr));
        // Restoring the earlier surface answers the fake, which shows the fake was still the
        // installed surface when the slot ended.
        QCOMPARE(AppShell::install(before), &fake);
    }

    // The application version is fixed at 1.0.0. A pending install equal to it reads as installed
    // (success text); a different one such as 9.0.0 reads as not completed, with 1.0.0 kept
    // (failure text).
    void updateOutcomeIsASnackBarOfTheShell_data()
    {
        QTest::addColumn<QString>("pending");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("text");
        QTest::newRow("installed") << "1.0.0" << true << "Velmora was updated to v1.0.0";
        QTest::newRow("kept") << "9.0.0" << false << "The update to Velmora v9.0.0 did not complete. Velmora v1.0.0 was kept";
    }

    void updateOutcomeIsASnackBarOfTheShell()
    {
        QFETCH(QString, pending);
        QFETCH(bool, succeeded);
        QFETCH(QString, text);
        QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
        FakeSurface fake;
        ShellSurface *before = AppShell::install(&fake);
        auto &service = UpdateService::instance();
        // The service is one instance for the whole process, so reset clears what an earlier row
        // left behind before this row records its pending install.
        service.reset();
        // No backend: the manifest request fails at once and the check ends.
        service.setBackendUrl(QStringLiteral("http://127.0.0.1:1"));
        // This version is recorded before the check runs. The check compares it with the
        // application version to choose between the success and the failure text.
        service.recordPendingInstall(pending);
        QObject view;
        // The 20000 ms bound only caps the wait for the failed manifest request. The check must
        // still report the pending install's outcome through the surface.
        velmora::test_support::awaitTask(service.checkForUpdates(&view), 20000);
        QCOMPARE(fake.bars.size(), 1);
        QCOMPARE(fake.bars.first().text, text);
        QCOMPARE(fake.bars.first().kind, succeeded ? ShellSnackKind::Success : ShellSnackKind::Failure);
        QCOMPARE(fake.bars.first().durationMs, 8000);
        // The manifest request failed, so no update is offered and the snack bar is the only thing
        // that reaches the surface.
        QVERIFY(fake.dialogs.isEmpty());
        AppShell::install(before);
    }
};

// A GUI-less main is enough because the fake surface never creates widgets.
QTEST_GUILESS_MAIN(TestAppShell)
#include "tst_app_shell.moc"
