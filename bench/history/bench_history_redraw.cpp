// The history page drawn again for an arriving transfer, with a full page of
// 50 rows shown (page 2 of 100): the reload and both redraws, up to the page
// laid out, once with the list at its top and once read further down, where
// the redraw keeps the reading place (the page laid out at once and the row
// in view found again). Prints one JSON line per case with the mean and the
// worst arrival in milliseconds.
//
//   bench_history_redraw [--rounds N] [--quick]
//
// --quick: 3 rounds (a check that every step still runs; its figures mean
// nothing).

#include "app/ui/app_theme.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "history_rows.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <iostream>

using namespace velmora::app;

namespace {

struct Timing {
    double meanMs = 0;
    double worstMs = 0;
};

// Arrivals, each timed from the signal to the page laid out after its load.
Timing arrivals(TransactionsScreenState &state, int rounds)
{
    Timing t;
    QElapsedTimer clock;
    for (int i = 0; i < rounds; ++i) {
        clock.start();
        TransferService::noteHistoryChanged();
        while (state.isLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents();
        const double ms = clock.nsecsElapsed() / 1e6;
        t.meanMs += ms;
        t.worstMs = std::max(t.worstMs, ms);
    }
    t.meanMs /= std::max(1, rounds);
    return t;
}

void report(const char *mode, int rounds, const Timing &t)
{
    const QJsonObject line{{"mode", mode}, {"rows_on_page", 50}, {"rounds", rounds}, {"mean_ms", t.meanMs}, {"worst_ms", t.worstMs}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    int rounds = 30;
    for (int i = 1; i < argc; ++i) {
        const QByteArray flag = argv[i];
        if (flag == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (flag == "--quick") {
            rounds = 3;
        } else {
            std::cerr << "usage: bench_history_redraw [--rounds N] [--quick]\n";
            return 2;
        }
    }
    velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
    velmora::ui::Style::instance().apply(buildLightTheme());
    const QList<TransactionView> rows = velmora::bench::historyRows(100);

    TransactionsScreen screen(nullptr, false);
    screen.state().setLoader([rows](int limit, int offset) -> QCoro::Task<HistoryPage> {
        // The answer comes a turn later, as a request's does: each redraw
        // of the page is laid out on its own.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        co_return velmora::bench::historyPageOf(rows, limit, offset);
    });
    int rc = 0;
    QTimer::singleShot(0, &app, [&] {
        screen.resize(1100, 800);
        screen.show();
        screen.start();
        while (screen.state().isLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        screen.state().goToPage(2);
        QCoreApplication::sendPostedEvents();
        QScrollBar *bar = screen.findChild<QScrollArea *>()->verticalScrollBar();
        if (screen.state().isLoading() || screen.state().pagedTransactions().size() != 50 || bar->maximum() == 0) {
            std::cerr << "bench_history_redraw: page 2 of the rows is not shown\n";
            rc = 1;
            app.quit();
            return;
        }
        report("at_top", rounds, arrivals(screen.state(), rounds));
        const int place = bar->maximum() / 2;
        bar->setValue(place);
        report("place_kept", rounds, arrivals(screen.state(), rounds));
        // The same rows came back each time: the place is where it was.
        if (bar->value() != place) {
            std::cerr << "bench_history_redraw: the list moved from " << place << " to " << bar->value() << "\n";
            rc = 1;
        }
        app.quit();
    });
    app.exec();
    return rc;
}
