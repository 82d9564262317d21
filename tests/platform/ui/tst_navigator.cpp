/*
 * Tests for Navigator, which keeps a stack of routes, each pairing a name and its arguments with a
 * page widget built by a factory registered under that name or, failing that, by a generator
 * callback. installRoutes registers four named pages and a generator for names under "/gen/"; each
 * test then pushes, replaces, pops or removes routes and checks the stack's names, the current
 * page and arguments, visibility, and the routeChanged and unknownRoute signals. Pages that leave
 * the stack are watched through QPointer with QTRY_VERIFY, since the tests expect them deleted
 * only once the event loop runs.
 */
#include "platform/ui/navigator.h"

#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using velmora::ui::BuiltRoute;
using velmora::ui::Navigator;
using velmora::ui::RouteEntry;

namespace {

// A page that remembers the route arguments it was built with.
class Page : public QLabel {
public:
    // tag holds the name the factory was called with, or "table" for the route
    // tableIsConsultedBeforeTheGenerator registers, so a test can tell which factory built the
    // current page.
    Page(const QString &tag, const QVariantMap &args) : QLabel(tag), tag(tag), args(args) {}
    QString tag;
    QVariantMap args;
};

// Gives null for any widget not built as a Page, such as the plain QLabel pushed in
// unnamedPageRoute; it is only called here on built pages.
Page *page(QWidget *w)
{
    return dynamic_cast<Page *>(w);
}

// When generated is given, it counts the generator calls that build a page; names outside "/gen/"
// return before the count and are not counted.
void installRoutes(Navigator &nav, int *generated = nullptr)
{
    // Each lambda captures its own copy of name, so every factory tags its page with its own
    // route.
    for (const QString name : {QStringLiteral("/"), QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")})
        nav.addRoute(name, [name](const QVariantMap &args) { return new Page(name, args); });
    nav.setOnGenerateRoute([generated](const QString &name, const QVariantMap &args) -> std::optional<BuiltRoute> {
        // nullopt means the generator declines the name, which unknownRouteChangesNothing expects
        // to make the push fail and emit unknownRoute.
        if (!name.startsWith(QLatin1String("/gen/")))
            return std::nullopt;
        if (generated)
            ++*generated;
        // The stored route name is "/generated" while the page's tag keeps the requested name, so
        // generatedRouteUsesItsOwnName can check that the two differ.
        return BuiltRoute{QStringLiteral("/generated"), new Page(name, args)};
    });
}

} // namespace

class TestNavigator : public QObject {
    Q_OBJECT
private slots:
    void pushShowsTopWithArguments()
    {
        Navigator nav;
        installRoutes(nav);
        QVERIFY(nav.pushNamed("/"));
        QVERIFY(nav.pushNamed("/a", {{"x", 1}}));
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.currentRouteName(), QStringLiteral("/a"));
        QCOMPARE(nav.currentArguments().value("x").toInt(), 1);
        QCOMPARE(page(nav.currentPage())->args.value("x").toInt(), 1);
        QCOMPARE(nav.routeNames(), (QStringList{"/", "/a"}));
        // The page below stays alive; the top one is the visible one.
        nav.show();
        QVERIFY(nav.currentPage()->isVisible());
        // stack() is ordered bottom first, so front() is the page of "/".
        QVERIFY(!nav.stack().front().page->isVisible());
    }

    void replacementRemovesAndDeletesTheOldPage()
    {
        Navigator nav;
        installRoutes(nav);
        nav.pushNamed("/");
        nav.pushNamed("/a");
        QPointer<QWidget> old = nav.currentPage();
        QVERIFY(nav.pushReplacementNamed("/b", {{"y", "z"}}));
        QCOMPARE(nav.routeNames(), (QStringList{"/", "/b"}));
        QCOMPARE(nav.currentArguments().value("y").toString(), QStringLiteral("z"));
        // A retry is needed because the old page is expected to go only after events are
        // processed, not within pushReplacementNamed itself.
        QTRY_VERIFY(old.isNull());
    }

    void popStopsAtTheLastRoute()
    {
        Navigator nav;
        installRoutes(nav);
        QSignalSpy changed(&nav, &Navigator::routeChanged);
        nav.pushNamed("/");
        nav.pushNamed("/a");
        QPointer<QWidget> top = nav.currentPage();
        QVERIFY(nav.pop());
        QCOMPARE(nav.currentRouteName(), QStringLiteral("/"));
        QTRY_VERIFY(top.isNull());
        // With one route left pop refuses and returns false, so the stack never empties.
        QVERIFY(!nav.pop());
        QCOMPARE(nav.depth(), 1);
        // Three changes: pushing "/", pushing "/a" and popping back to "/"; the refused pop emits
        // nothing.
        QCOMPARE(changed.count(), 3);
        QCOMPARE(changed.last().at(0).toString(), QStringLiteral("/"));
    }

    void popUntilNamedAndPredicate()
    {
        Navigator nav;
        installRoutes(nav);
        for (const char *name : {"/", "/a", "/b", "/c"})
            nav.pushNamed(name);
        nav.popUntilNamed("/a");
        QCOMPARE(nav.routeNames(), (QStringList{"/", "/a"}));
        // A name that is not on the stack pops down to the bottom route.
        nav.pushNamed("/b");
        // The predicate matches no route, so popping runs down to the bottom route and stops
        // there.
        nav.popUntil([](const RouteEntry &e) { return e.name == QLatin1String("/nowhere"); });
        QCOMPARE(nav.routeNames(), (QStringList{"/"}));
    }

    void routesBelowTheTopAreRemovedWithTheirPages()
    {
        Navigator nav;
        installRoutes(nav);
        QSignalSpy changed(&nav, &Navigator::routeChanged);
        for (const char *name : {"/", "/a", "/b", "/c"})
            nav.pushNamed(name);
        nav.show();
        QPointer<QWidget> a = nav.stack()[1].page.data();
        QPointer<QWidget> b = nav.stack()[2].page.data();
        QPointer<QWidget> top = nav.currentPage();
        const int changes = changed.count();
        // Only routes below the top are offered to the predicate: "/" and "/a" return true and go,
        // "/b" stays, and "/c" is kept whatever the predicate says.
        nav.removeRoutesBelowTop([](const RouteEntry &e) { return e.name != QLatin1String("/b"); });
        QCOMPARE(nav.routeNames(), (QStringList{"/b", "/c"}));
        QCOMPARE(nav.currentPage(), top.data());
        QVERIFY(top->isVisible());
        QCOMPARE(changed.count(), changes);   // the shown route did not change
        QTRY_VERIFY(a.isNull());
        QVERIFY(!b.isNull());
        // With everything below removed, the top is the only route.
        nav.removeRoutesBelowTop([](const RouteEntry &) { return true; });
        QCOMPARE(nav.routeNames(), (QStringList{"/c"}));
        QVERIFY(!nav.pop());
    }

    void generatedRouteUsesItsOwnName()
    {
        Navigator nav;
        int generated = 0;
        installRoutes(nav, &generated);
        nav.pushNamed("/");
        QVERIFY(nav.pushNamed("/gen/x", {{"k", 2}}));
        QCOMPARE(generated, 1);
        QCOMPARE(nav.currentRouteName(), QStringLiteral("/generated"));
        QCOMPARE(page(nav.currentPage())->tag, QStringLiteral("/gen/x"));
        QCOMPARE(nav.currentArguments().value("k").toInt(), 2);
    }

    void tableIsConsultedBeforeTheGenerator()
    {
        Navigator nav;
        int generated = 0;
        installRoutes(nav, &generated);
        // Added after the generator was set, yet the table entry wins, as a generator count of 0
        // shows.
        nav.addRoute("/gen/known", [](const QVariantMap &a) { return new Page("table", a); });
        QVERIFY(nav.pushNamed("/gen/known"));
        QCOMPARE(generated, 0);
        QCOMPARE(page(nav.currentPage())->tag, QStringLiteral("table"));
    }

    void unknownRouteChangesNothing()
    {
        Navigator nav;
        installRoutes(nav);
        nav.pushNamed("/");
        QSignalSpy unknown(&nav, &Navigator::unknownRoute);
        QWidget *before = nav.currentPage();
        // Each failing push logs one warning, so an ignoreMessage is set before each of the two
        // calls.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no route for"));
        QVERIFY(!nav.pushNamed("/missing"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no route for"));
        QVERIFY(!nav.pushReplacementNamed("/missing"));
        QCOMPARE(unknown.count(), 2);
        QCOMPARE(unknown.first().at(0).toString(), QStringLiteral("/missing"));
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(nav.currentPage(), before);
    }

    void pageFindsItsNavigatorAndArguments()
    {
        Navigator nav;
        installRoutes(nav);
        nav.pushNamed("/");
        nav.pushNamed("/a", {{"who", "inner"}});
        auto *child = new QLabel(nav.currentPage());
        QCOMPARE(Navigator::of(child), &nav);
        QCOMPARE(Navigator::argumentsOf(child).value("who").toString(), QStringLiteral("inner"));
        // The root route was pushed without arguments, so the lookup yields an invalid QVariant.
        QCOMPARE(Navigator::argumentsOf(nav.stack().front().page).value("who"), QVariant());
        QLabel loose;
        QCOMPARE(Navigator::of(&loose), nullptr);
    }

    void replacedPageLivesUntilControlReturnsToTheLoop()
    {
        Navigator nav;
        installRoutes(nav);
        nav.pushNamed("/");
        QPointer<QWidget> self = nav.currentPage();
        // A page may replace itself from one of its own slots: it must still
        // exist when that call returns to it.
        nav.pushReplacementNamed("/a");
        // Right after replacing itself the page still exists but is hidden, and depth stays 1
        // because the top was swapped, not stacked.
        QVERIFY(!self.isNull());
        QVERIFY(!self->isVisible());
        QCOMPARE(nav.currentRouteName(), QStringLiteral("/a"));
        QCOMPARE(nav.depth(), 1);
        QTRY_VERIFY(self.isNull());
    }

    void unnamedPageRoute()
    {
        Navigator nav;
        installRoutes(nav);
        nav.pushNamed("/");
        auto *plain = new QLabel("two-factor");
        // A ready widget pushed this way carries no route name, so currentRouteName is empty.
        nav.pushReplacement(plain);
        QCOMPARE(nav.currentRouteName(), QString());
        QCOMPARE(nav.currentPage(), plain);
        QCOMPARE(nav.depth(), 1);
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
