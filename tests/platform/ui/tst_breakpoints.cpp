/*
 * Checks the four width bands and BreakpointScope. Widths map to bands whose upper bounds are
 * inclusive. A scope installed on a root widget follows that root's width, answers for any
 * descendant and signals only when the band changes. Without a scope, the width of the enclosing
 * window decides.
 */
#include "platform/ui/breakpoints.h"

#include <QSignalSpy>
#include <QtTest>

using velmora::ui::BreakpointScope;
using velmora::ui::Breakpoints;

class TestBreakpoints : public QObject {
    Q_OBJECT
private slots:
    // Rows sit on each side of every boundary: 768/769, 1024/1025 and 1920/1921, so each upper
    // bound is inclusive; negative widths count as MOBILE.
    void bands_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("band");
        QTest::newRow("negative") << -5 << "MOBILE";
        QTest::newRow("0") << 0 << "MOBILE";
        QTest::newRow("768") << 768 << "MOBILE";
        QTest::newRow("769") << 769 << "TABLET";
        QTest::newRow("1024") << 1024 << "TABLET";
        QTest::newRow("1025") << 1025 << "DESKTOP";
        QTest::newRow("1280") << 1280 << "DESKTOP";
        QTest::newRow("1920") << 1920 << "DESKTOP";
        QTest::newRow("1921") << 1921 << "4K";
        QTest::newRow("8000") << 8000 << "4K";
    }
    void bands()
    {
        QFETCH(int, width);
        QFETCH(QString, band);
        QCOMPARE(Breakpoints::nameFor(width), band);
        // isNarrow must be true exactly for the MOBILE band.
        QCOMPARE(Breakpoints::isNarrow(width), band == QLatin1String("MOBILE"));
    }

    void bandsAreContiguous()
    {
        const auto &all = Breakpoints::all();
        QCOMPARE(all.size(), 4);
        for (int i = 1; i < all.size(); ++i)
            QCOMPARE(all[i].from, all[i - 1].to + 1);
        // The last band ends at -1, which stands for no upper limit.
        QCOMPARE(all.back().to, -1);
    }

    void scopeFollowsTheRootWidth()
    {
        QWidget root;
        root.resize(1280, 800);
        auto *scope = new BreakpointScope(&root);
        auto *page = new QWidget(&root);
        auto *deep = new QWidget(page);
        root.show(); // resize events reach shown widgets only
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        // of() walks up from a grandchild to the scope installed on the root.
        QCOMPARE(BreakpointScope::of(deep), scope);
        QCOMPARE(BreakpointScope::nameOf(deep), QStringLiteral("DESKTOP"));
        QSignalSpy changed(scope, &BreakpointScope::breakpointChanged);
        // At 700 the band changes to MOBILE and the signal fires once, already by the time resize
        // returns.
        root.resize(700, 800);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toString(), QStringLiteral("MOBILE"));
        QVERIFY(BreakpointScope::isNarrow(deep));
        root.resize(760, 800); // same band: no signal
        QCOMPARE(changed.count(), 1);
        // 769 is the first TABLET width, giving the second signal.
        root.resize(769, 800);
        QCOMPARE(scope->current(), QStringLiteral("TABLET"));
        QCOMPARE(changed.count(), 2);
    }

    void withoutScopeTheWindowWidthDecides()
    {
        QWidget window;
        window.resize(2000, 900);
        auto *child = new QWidget(&window);
        QCOMPARE(BreakpointScope::of(child), nullptr);
        // With no scope found, the 2000-wide window gives 4K, even though the window is never
        // shown.
        QCOMPARE(BreakpointScope::nameOf(child), QStringLiteral("4K"));
    }
};

QTEST_MAIN(TestBreakpoints)
#include "tst_breakpoints.moc"
