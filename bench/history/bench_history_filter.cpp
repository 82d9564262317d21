// One keystroke of the history page over 10,000 rows: the search text set,
// the rows filtered, counted and the page shown cut out; then the same with
// a status filter on. Prints one JSON line per run with the mean and the
// worst keystroke in milliseconds (the page's budget is one frame, 16 ms).
//
//   bench_history_filter [--rows N] [--quick]
//
// --quick: 500 rows (a check that every step still runs; its figures mean
// nothing).

#include "app/ui/screens/history/transactions_screen_state.h"
#include "history_rows.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <iostream>

using namespace velmora::app;

namespace {

struct Timing {
    double meanMs = 0;
    double worstMs = 0;
    qsizetype shown = 0;   // rows on the page after the last keystroke
};

Timing typeInto(TransactionsScreenState &state, const QString &text)
{
    Timing t;
    QElapsedTimer clock;
    for (int i = 1; i <= text.size(); ++i) {
        clock.start();
        state.setSearchQuery(text.left(i));
        const auto page = state.pagedTransactions();
        const double ms = clock.nsecsElapsed() / 1e6;
        t.shown = page.size();
        t.meanMs += ms;
        t.worstMs = std::max(t.worstMs, ms);
    }
    t.meanMs /= std::max<qsizetype>(1, text.size());
    return t;
}

void report(const char *mode, int rows, const Timing &t)
{
    const QJsonObject line{{"mode", mode}, {"rows", rows}, {"mean_ms", t.meanMs}, {"worst_ms", t.worstMs}, {"budget_ms", 16}};
    std::cout << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int n = 10000;
    for (int i = 1; i < argc; ++i) {
        const QByteArray flag = argv[i];
        if (flag == "--rows" && i + 1 < argc) {
            n = std::max(1, atoi(argv[++i]));
        } else if (flag == "--quick") {
            n = 500;
        } else {
            std::cerr << "usage: bench_history_filter [--rows N] [--quick]\n";
            return 2;
        }
    }
    const QList<TransactionView> rows = velmora::bench::historyRows(n);

    TransactionsScreenState state;
    state.setLoader([rows](int limit, int offset) -> QCoro::Task<HistoryPage> {
        co_return velmora::bench::historyPageOf(rows, limit, offset);
    });
    int rc = 0;
    QTimer::singleShot(0, &app, [&] {
        QElapsedTimer load;
        load.start();
        state.initState();
        if (state.transactions().size() != rows.size()) {
            std::cerr << "bench_history_filter: the rows did not load\n";
            rc = 1;
            app.quit();
            return;
        }
        const double loadMs = load.nsecsElapsed() / 1e6;
        std::cout << QJsonDocument(QJsonObject{{"mode", "load"}, {"rows", n}, {"ms", loadMs}}).toJson(QJsonDocument::Compact).toStdString() << std::endl;
        const Timing search = typeInto(state, QStringLiteral("notes 12"));
        report("search", n, search);
        state.setSearchQuery(QString());
        state.applyFilters(QStringLiteral("Completed"), QStringLiteral("Devices"), std::nullopt, std::nullopt);
        report("search_with_filters", n, typeInto(state, QStringLiteral("photo-99")));
        const Timing none = typeInto(state, QStringLiteral("zzzzzzzz"));
        report("search_no_match", n, none);
        // The search must have found what the rows hold, and nothing for a
        // text they do not.
        if (search.shown == 0 || none.shown != 0) {
            std::cerr << "bench_history_filter: the search shows " << search.shown << " rows for \"notes 12\" and " << none.shown
                      << " for a text no row holds\n";
            rc = 1;
        }
        app.quit();
    });
    app.exec();
    return rc;
}
