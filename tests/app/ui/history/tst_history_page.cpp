// The history page's state and drawing with rows handed in by the test's
// own loader: the order of rows, the search and the filters, paging on the
// client and by the backend, the page-0 reset after a filter change, the
// stale-answer race, and what the page shows of it.

#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "app/ui/screens/history/transfer_labels.h"
#include "platform/dialogs/date_picker.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/plain_label.h"

#include "velmora_test/await_task.h"
#include "velmora_test/look_compare.h"

#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"
#include "platform/ui/elided_label.h"
#include "app/ui/widgets/material_icon.h"
#include "app/ui/app_theme.h"

#include <QAbstractButton>
#include <QGlyphRun>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>

#include <ctime>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <memory>

using namespace velmora::app;
using velmora::test_support::awaitTask;

namespace {

// The fields a case names, set on an entry (the cases are written as maps).
void apply(TransactionView &r, const QVariantMap &fields)
{
    // Each key of the case's map sets one field of the entry; a key that names no known field
    // stops the run with qFatal, so a misspelt key in a data row fails loudly and never leaves a
    // field at its default unnoticed.
    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        const QString &k = it.key();
        const QVariant &v = it.value();
        // Each value is converted to the field's own type: strings for the text fields, a string
        // list for content_lines, a bool for is_text and a 64-bit integer for target_count, so a
        // data row may write 2 or true as plain QVariant literals.
        if (k == "id") r.id = v.toString();
        else if (k == "type") r.type = v.toString();
        else if (k == "status") r.status = v.toString();
        else if (k == "size") r.size = v.toString();
        else if (k == "date") r.date = v.toString();
        else if (k == "time") r.time = v.toString();
        else if (k == "display_info") r.display_info = v.toString();
        else if (k == "files") r.files = v.toString();
        else if (k == "text_payload") r.text_payload = v.toString();
        else if (k == "content_lines") r.content_lines = v.toStringList();
        else if (k == "is_text") r.is_text = v.toBool();
        else if (k == "target_count") r.target_count = v.toLongLong();
        else if (k == "target_device_name") r.target_device_name = v.toString();
        else if (k == "created_at") r.created_at = v.toString();
        else if (k == "expires_at") r.expires_at = v.toString();
        else if (k == "file_name") r.file_name = v.toString();
        else if (k == "kind") r.kind = v.toString();
        else qFatal("unknown field %s", qPrintable(k));
    }
}

// Starts from a default-constructed entry, so every field the map does not name keeps the entry's
// default value.
TransactionView viewOf(const QVariantMap &fields)
{
    TransactionView r;
    apply(r, fields);
    return r;
}

// Builds a file-transfer entry named after its id: size "1.00 KB", time "10:00", one file
// "<id>.pdf" listed as its only content line, no text, and the given status, date and
// display_info.
TransactionView row(const QString &id, const QString &status, const QString &date, const QString &created = {},
                    const QString &info = QStringLiteral("To: Laptop"))
{
    // The content line repeats the file name, so a search can match a row through its id, its
    // files field or its content line alike.
    TransactionView r = viewOf({{"id", id}, {"type", "File Transfer"}, {"status", status}, {"size", "1.00 KB"}, {"date", date},
                                {"time", "10:00"}, {"display_info", info}, {"files", id + ".pdf"}, {"text_payload", ""},
                                {"content_lines", QStringList{id + ".pdf"}}, {"is_text", false}});
    // Only the default argument is a null QString; any passed value, even one that cannot be read
    // as a time such as "yesterday", is stored as created_at unchanged, which the sort test relies
    // on.
    if (!created.isNull())
        r.created_at = created;
    return r;
}

// n rows, newest first by their created_at, every third one Pending.
QList<TransactionView> rows(int n)
{
    // For n = 3 the rows are r0 at 03:00, r1 at 02:00 and r2 at 01:00 of 2025-01-01, so list order
    // and newest-first order agree and a sort leaves them as built.
    QList<TransactionView> out;
    // Fixed UTC base, so created_at strings and dates do not depend on the machine's time zone.
    const QDateTime base(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC);
    for (int i = 0; i < n; ++i) {
        // Row i lies (n - i) hours after the base; for 10075 rows the dates run on well into the
        // next year, which is harmless since only their order matters.
        const QDateTime when = base.addSecs(qint64(n - i) * 3600);
        // i % 3 == 0 makes r0, r3, r6, ... Pending; of 120 rows that is 40, the count the In
        // Progress filter test expects, and r0 is the newest of them.
        out.append(row(QStringLiteral("r%1").arg(i), i % 3 == 0 ? "Pending" : "Completed", when.toString("yyyy-MM-dd"), when.toString(Qt::ISODate)));
    }
    // Returned in list order, newest first.
    return out;
}

// Answers like a paging backend: the slice [offset, offset + limit) of all, with totals computed
// over all of it.
HistoryPage pageOf(const QList<TransactionView> &all, int limit, int offset)
{
    HistoryPage page;
    // The upper bound is clamped to the list's size, so an offset past the end gives an empty
    // page; 30 rows asked for at limit 50, offset 50 give no rows but a total of 30.
    for (int i = offset; i < std::min<int>(all.size(), offset + limit); ++i)
        page.transactions.append(all.at(i));
    HistoryPagination pagination;
    // total_count is the whole history, not the slice, as the numbered-page test checks.
    pagination.total_count = all.size();
    // Ceiling division with at least one page: 120 rows at limit 50 give (120 + 49) / 50 = 3
    // pages, and an empty history gives 1, not 0.
    pagination.total_pages = std::max<qint64>(1, (all.size() + limit - 1) / limit);
    // A next page exists only when the slice ends before the last row: offset 100, limit 50, 120
    // rows gives 150 < 120, false.
    pagination.has_next_page = offset + limit < all.size();
    // Any offset past 0 counts as having a previous page, even when the slice itself is empty.
    pagination.has_prev_page = offset > 0;
    page.pagination = pagination;
    return page;
}

// A loader that answers from a fixed history and records what it was asked.
struct FakeHistory {
    // The history the loader answers from; tests replace it between loads to make a transfer
    // arrive or the history shrink.
    QList<TransactionView> all;
    // Each (limit, offset) in call order, so tests can count loads and check which page was asked
    // for.
    QList<QPair<int, int>> asked;
    // The returned lambda captures this, so the FakeHistory must outlive every state or screen
    // that holds its loader.
    TransactionsScreenState::Loader loader()
    {
        return [this](int limit, int offset) -> QCoro::Task<HistoryPage> {
            // Recorded before answering, so a load counts even when its answer is later dropped.
            asked.append({limit, offset});
            // Nothing is awaited before co_return, so the answer is ready as soon as the task is
            // first run.
            co_return pageOf(all, limit, offset);
        };
    }
};

// Answers held back until the test releases them, in any order.
struct HeldHistory {
    // One outstanding load: what was asked and the rows it will answer with.
    struct Held {
        // The limit and offset the state asked for, kept for pageOf when the load is released.
        int limit, offset;
        // Copied from next when the load starts; a test may overwrite them before releasing, and
        // the answer is built from whatever they hold at that moment.
        QList<TransactionView> rows;
        // Shared with the waiting coroutine, so setting it to true from the test wakes that load
        // on its next poll.
        std::shared_ptr<bool> released = std::make_shared<bool>(false);
    };
    // In call order: front is the oldest load, back the latest, which is how the stale-answer test
    // picks which to release first.
    std::deque<std::shared_ptr<Held>> held;
    // The rows the next load will carry unless the test changes them before releasing it.
    QList<TransactionView> next;
    // Like FakeHistory's loader, but each call suspends until the test releases it, so several
    // loads can be in flight and answered in any order.
    TransactionsScreenState::Loader loader()
    {
        // Captures this, so the HeldHistory must outlive the state using it and its coroutines
        // still waiting.
        return [this](int limit, int offset) -> QCoro::Task<HistoryPage> {
            // A shared_ptr keeps the record alive for both the deque and the suspended coroutine,
            // whichever lets go first.
            auto h = std::make_shared<Held>(Held{limit, offset, next});
            held.push_back(h);
            // Polls every millisecond through QCoro's timer, so a released load only finishes once
            // the event loop runs (awaitTask, QTRY_* or settle).
            while (!*h->released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            // Pages the held rows with the asked limit and offset, so totals and has_next reflect
            // the rows the test supplied.
            co_return pageOf(h->rows, limit, offset);
        };
    }
};

// The ids of a list in order, so row order can be compared as a QStringList in one QCOMPARE.
QStringList ids(const QList<TransactionView> &list)
{
    QStringList out;
    for (const auto &r : list)
        out.append(r.id);
    return out;
}

// A name between a first-strong isolate and its pop, as the dialog shows it.
QString isolatedName(const char *name)
{
    return QChar(0x2068) + QString::fromUtf8(name) + QChar(0x2069);
}

bool themeIsDark()
{
    // Reads the theme currently applied to the shared Style, so it follows ThemeScope and
    // applyLook rather than any test's data column.
    return velmora::ui::Style::instance().theme().dark;
}

// Waits, running the event loop, until no load is in progress; a coroutine answer, a retry or a
// reload finishes here.
void settle(TransactionsScreenState &state)
{
    // QTRY_VERIFY polls for up to its default five seconds; a timeout marks the test failed and
    // returns from this helper, not from the caller.
    QTRY_VERIFY(!state.isLoading());
}

// Shows the page 1100 x 800 with the rows of history, once loaded.
void showLoaded(TransactionsScreen &screen, FakeHistory &history)
{
    // The loader is set before start so the first load already goes to the fake history.
    screen.state().setLoader(history.loader());
    // start begins the first load, which settle below waits for.
    screen.start();
    // 1100 px wide puts the page in its wide form, above the 768 px switch the header test checks.
    screen.resize(1100, 800);
    screen.show();
    settle(screen.state());
}

// A row's preview lines as "<icon> <text>", the icon named by its glyph in
// the icon font.
QStringList previewLines(const QWidget *within)
{
    // Collects lines across every row under within, in the order findChildren returns them, which
    // the expected lists follow.
    QStringList out;
    for (const QWidget *line : within->findChildren<QWidget *>("rowContentLine")) {
        // The icon is read from the line's "icon" property, i.e. the icon font's glyph name such
        // as "notes" or "attach_file", not from drawn pixels.
        QString shown = line->property("icon").toString() + QLatin1Char(' ') + line->findChild<QLabel *>("rowContent")->text();
        // The kept part is the size shown apart from cut names, so "<names> • <size>" reads the
        // same whether or not it was split.
        if (const auto *kept = line->findChild<QLabel *>("rowContentKept"))
            shown += QLatin1Char(' ') + kept->text();
        out.append(shown);
    }
    return out;
}

// Applies the light or the dark theme for the scope's life.
struct ThemeScope {
    // Applies a whole theme to the shared Style, so every widget built inside the scope uses it.
    explicit ThemeScope(bool dark) { velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme()); }
    // Restores the light theme on exit, not whichever theme was active before, matching the light
    // theme initTestCase sets for all tests.
    ~ThemeScope() { velmora::ui::Style::instance().apply(velmora::app::buildLightTheme()); }
};

// A picture character standing in for an icon: emoji and other symbols,
// arrows and the dingbats.
bool isPictureCharacter(char32_t c)
{
    // Symbol_Other is the category of most emoji and pictographs; the three ranges are the Unicode
    // Arrows, Dingbats and Miscellaneous Symbols and Arrows blocks.
    return QChar::category(c) == QChar::Symbol_Other || (c >= 0x2190 && c <= 0x21FF) || (c >= 0x2700 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF);
}

// Whether the icon font draws name as one glyph (a ligature).
bool isIconGlyph(const QString &name)
{
    // Uses the same family the MaterialIcon widgets use, so the check follows the font the page
    // draws with.
    QFont font(materialIconFamily());
    // Any fixed pixel size works for counting glyphs; 24 keeps the layout ordinary.
    font.setPixelSize(24);
    QTextLayout layout(name, font);
    // A QTextLayout has to be laid out in one line before glyphRuns reports shaped glyphs.
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Glyphs are summed over every run in case the shaper splits the text; "search" as a ligature
    // gives 1, a misspelt "serch" gives one glyph per letter, 5.
    qsizetype glyphs = 0;
    for (const QGlyphRun &run : layout.glyphRuns())
        glyphs += run.glyphIndexes().size();
    // Exactly one glyph counts as a ligature icon.
    return glyphs == 1;
}

// No picture character in a text under root, and at least `icons` icons,
// each a glyph of the icon font.
void verifyIcons(QWidget *root, int icons)
{
    // Texts are gathered from every QLabel and every button under root, however deep.
    QStringList texts;
    for (QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>())
        texts << button->text();
    // toUcs4 joins surrogate pairs, so an emoji outside the Basic Multilingual Plane is checked as
    // one code point, not two halves.
    for (const QString &text : texts)
        for (char32_t c : text.toUcs4())
            QVERIFY2(!isPictureCharacter(c), qPrintable(QStringLiteral("U+%1 in \"%2\"").arg(uint(c), 4, 16, QLatin1Char('0')).arg(text)));
    // Icons are MaterialIcon widgets; icons is only a lower bound, so extra icons pass.
    const QList<MaterialIcon *> glyphs = root->findChildren<MaterialIcon *>();
    // The message prints how many icons were found.
    QVERIFY2(glyphs.size() >= icons, qPrintable(QString::number(glyphs.size())));
    // Every icon found, not just the first icons of them, must name a ligature of the font.
    for (MaterialIcon *glyph : glyphs)
        QVERIFY2(isIconGlyph(glyph->name()), qPrintable(glyph->name()));
}

} // namespace

// Each private slot is one Qt Test case; slots ending in _data supply the rows the slot of the
// same name is run with.
class TestHistoryPage : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all cases: English texts and the light theme are what the expected strings
    // and colours below are written for.
    void initTestCase()
    {
        velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
        velmora::ui::Style::instance().apply(velmora::app::buildLightTheme());
    }

    // A light and a dark row, reused by filterChipsShowTheChoice_data so both themes run the same
    // checks.
    void themes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The expected order puts the readable times first, newest first (a fraction of a second and
    // an explicit offset still parse), then the unreadable "yesterday", then the 1960 time, and
    // the row without created_at last.
    void rowsSortNewestFirstWithUnreadableAndMissingTimesLast()
    {
        QList<TransactionView> list{row("none", "Completed", "2025-01-01"), row("word", "Completed", "2025-01-01", "yesterday"),
                                    row("old", "Completed", "2025-01-01", "2025-01-01T10:00:00Z"),
                                    row("new", "Completed", "2025-01-01", "2025-03-01T10:00:00.123456+00:00"),
                                    row("pre", "Completed", "2025-01-01", "1960-01-01T00:00:00Z")};
        // A static call that sorts the list in place, with no state or loader involved.
        TransactionsScreenState::sortNewestFirst(list);
        QCOMPARE(ids(list), (QStringList{"new", "old", "word", "pre", "none"}));
    }

    // The five rows are set up in filters: a and b Completed, c Pending, d Declined, e Delivered
    // and shared by a person with no date; expected ids are in newest-first order.
    void filters_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QStringList>("expected");
        const QDate none;
        // No search, no status, no target and no dates keep all five rows.
        QTest::newRow("all") << "" << "All" << "All" << none << none << QStringList{"a", "b", "c", "d", "e"};
        // Only b's content line holds "report", so a match here shows the search ignores case and
        // looks at content lines.
        QTest::newRow("search in capitals finds a content line") << "REPORT" << "All" << "All" << none << none << QStringList{"b"};
        QTest::newRow("search middle of a name") << "epor" << "All" << "All" << none << none << QStringList{"b"};
        // A search of only blanks keeps every row, as if nothing were typed.
        QTest::newRow("search of blanks") << " " << "All" << "All" << none << none << QStringList{"a", "b", "c", "d", "e"};
        // The filter names differ from stored statuses: "In Progress" keeps the Pending row and
        // "Failed" keeps the Declined one.
        QTest::newRow("in progress is pending") << "" << "In Progress" << "All" << none << none << QStringList{"c"};
        QTest::newRow("failed is declined") << "" << "Failed" << "All" << none << none << QStringList{"d"};
        // "Completed" keeps a and b but not e, whose status is Delivered.
        QTest::newRow("completed") << "" << "Completed" << "All" << none << none << QStringList{"a", "b"};
        // Rows whose display_info reads "To: ..." fall under Devices, the shared row under
        // Friends.
        QTest::newRow("devices") << "" << "All" << "Devices" << none << none << QStringList{"a", "b", "c", "d"};
        QTest::newRow("friends") << "" << "All" << "Friends" << none << none << QStringList{"e"};
        // A one-day range is inclusive at both ends: 2025-03-10 to 2025-03-10 keeps b and c, both
        // dated that day.
        QTest::newRow("one day") << "" << "All" << "All" << QDate(2025, 3, 10) << QDate(2025, 3, 10) << QStringList{"b", "c"};
        // A from date after the to date matches nothing rather than being swapped.
        QTest::newRow("from after to") << "" << "All" << "All" << QDate(2025, 3, 11) << QDate(2025, 3, 10) << QStringList{};
        // e has no date; an upper bound of 2024-01-01 keeps it and drops all dated rows, although
        // its created_at is 2020.
        QTest::newRow("no date counts as 2024-01-01") << "" << "All" << "All" << none << QDate(2024, 1, 1) << QStringList{"e"};
        // All filters together: "pdf" and Completed leave a and b, Devices keeps both, and from
        // 2025-03-01 keeps both.
        QTest::newRow("combined") << "pdf" << "Completed" << "Devices" << QDate(2025, 3, 1) << none << QStringList{"a", "b"};
    }

    // One case per data row: a fresh state and loader, the search and filters applied, then the
    // filtered list, its page and the counts checked.
    void filters()
    {
        QFETCH(QString, search);
        QFETCH(QString, status);
        QFETCH(QString, target);
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        QFETCH(QStringList, expected);
        FakeHistory history;
        // Created newest first by created_at, so the expected lists are also in sorted order.
        history.all = {row("a", "Completed", "2025-03-12", "2025-03-12T10:00:00Z"),
                       row("b", "Completed", "2025-03-10", "2025-03-10T11:00:00Z"),
                       row("c", "Pending", "2025-03-10", "2025-03-10T10:00:00Z"),
                       row("d", "Declined", "2025-03-01", "2025-03-01T10:00:00Z"),
                       row("e", "Delivered", "", "2020-01-01T10:00:00Z", "Shared by Ana")};
        // b's only content line becomes "quarterly report.pdf" while its files field stays
        // "b.pdf", so the search cases can only match it through content_lines.
        history.all[1].content_lines = QStringList{"quarterly report.pdf"};
        // Ensures e carries no date at all, the case the 2024-01-01 row is about.
        history.all[4].date.clear();
        // e's files field no longer ends in ".pdf".
        history.all[4].files = "e.txt";
        // A state without a screen; setLoader must come before any filter call that loads.
        TransactionsScreenState state;
        state.setLoader(history.loader());
        // The search is set before applyFilters, so the load applyFilters starts already sees it.
        state.setSearchQuery(search);
        // An invalid QDate from the data means no bound, passed as std::nullopt.
        state.applyFilters(status, target, from.isValid() ? std::optional(from) : std::nullopt, to.isValid() ? std::optional(to) : std::nullopt);
        // Waits for the load applyFilters started before reading results.
        settle(state);
        QCOMPARE(ids(state.filteredTransactions()), expected);
        // With at most five rows, the one page equals the whole filtered list.
        QCOMPARE(ids(state.pagedTransactions()), expected);
        // totalCount counts the filtered rows, not the five in the history.
        QCOMPARE(state.totalCount(), qint64(expected.size()));
        // Five rows or fewer fit in one page, so there is one page and no neighbour either side.
        QCOMPARE(state.totalPages(), qint64(1));
        QVERIFY(!state.hasNextPage() && !state.hasPrevPage());
    }

    // 50 rows is the limit of one page: up to it the page comes as the backend gave it; beyond it
    // the state pages locally, ceil(count / 50) pages, so 51 gives 2 and 120 gives 3.
    void pagingByRowCount_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("local");
        QTest::addColumn<qint64>("pages");
        QTest::newRow("30 rows: the backend's page") << 30 << false << qint64(1);
        QTest::newRow("50 rows: the backend's page") << 50 << false << qint64(1);
        QTest::newRow("51 rows: local paging") << 51 << true << qint64(2);
        QTest::newRow("120 rows: local paging") << 120 << true << qint64(3);
    }

    // Whatever the size, the first load asks for 10000 rows at offset 0, and local paging then
    // depends only on how many rows came back.
    void pagingByRowCount()
    {
        QFETCH(int, count);
        QFETCH(bool, local);
        QFETCH(qint64, pages);
        FakeHistory history;
        history.all = rows(count);
        TransactionsScreenState state;
        state.setLoader(history.loader());
        state.initState();
        settle(state);
        // Exactly one load; the limit 10000 is the whole-history request the state makes.
        QCOMPARE(history.asked, (QList<QPair<int, int>>{{10000, 0}}));
        QCOMPARE(state.localPaging(), local);
        QCOMPARE(state.totalCount(), qint64(count));
        QCOMPARE(state.totalPages(), pages);
        // The first page holds the first 50 rows, or all of them when fewer.
        QCOMPARE(state.pagedTransactions().size(), std::min(count, 50));
        if (!local)
            return;
        // Next moves through the pages without a load; the last page holds
        // the rest.
        for (qint64 p = 1; p < pages; ++p)
            state.nextPage();
        // Still the one load: local paging moves through pages the state already holds.
        QCOMPARE(history.asked.size(), 1);
        // currentPage is zero-based, so the last of 3 pages is 2.
        QCOMPARE(state.currentPage(), pages - 1);
        QVERIFY(!state.hasNextPage());
        QVERIFY(state.hasPrevPage());
        const auto last = state.pagedTransactions();
        // The last page holds what is left: 120 - 2 * 50 = 20 rows, 51 - 50 = 1 row.
        QCOMPARE(last.size(), count - int(pages - 1) * 50);
        // Rows are in r-number order, so the last page starts at r(pages - 1) * 50: r100 for 120
        // rows, r50 for 51.
        QCOMPARE(last.first().id, QStringLiteral("r%1").arg((pages - 1) * 50));
    }

    void backendPageIsAskedForANumberedPage()
    {
        // Thirty rows of a backend that pages them: a numbered page loads it.
        FakeHistory history;
        // 30 rows fit in one page, so the state keeps backend paging.
        history.all = rows(30);
        TransactionsScreenState state;
        state.setLoader(history.loader());
        state.initState();
        settle(state);
        // goToPage takes a one-based number: page 2 becomes offset (2 - 1) * 50 = 50 at limit 50.
        state.goToPage(2);
        settle(state);
        QCOMPARE(history.asked.last(), (QPair<int, int>{50, 50}));
        QCOMPARE(state.totalCount(), qint64(30));   // the true total
        // The backend has nothing past row 30, so the asked page is empty while the total stays
        // 30.
        QVERIFY(state.pagedTransactions().isEmpty());
        // has_prev_page comes from offset 50 > 0, as pageOf answers it.
        QVERIFY(state.hasPrevPage());
    }

    void historyBeyondTenThousandRowsIsNotCut()
    {
        FakeHistory history;
        // More rows than one 10000-row request returns.
        history.all = rows(10075);
        TransactionsScreenState state;
        state.setLoader(history.loader());
        state.initState();
        settle(state);
        // The first answer reports a next page, so the state asks again at offset 10000 and gets
        // the remaining 75.
        QCOMPARE(history.asked, (QList<QPair<int, int>>{{10000, 0}, {10000, 10000}}));
        QCOMPARE(state.transactions().size(), 10075);
        QCOMPARE(state.totalCount(), qint64(10075));
        // 10075 rows in pages of 50: 201 full pages and one of 25, 202 pages.
        QCOMPARE(state.totalPages(), qint64(202));
        // Page 202 starts at row (202 - 1) * 50 = 10050, the last 25 rows.
        state.goToPage(202);
        QCOMPARE(ids(state.pagedTransactions()).first(), QStringLiteral("r10050"));
        QCOMPARE(state.pagedTransactions().size(), 25);
    }

    void filterChangesGoToThePageZeroAndRecount()
    {
        FakeHistory history;
        history.all = rows(120);
        TransactionsScreenState state;
        state.setLoader(history.loader());
        state.initState();
        settle(state);
        // goToPage(3) on local pages needs no load; its zero-based index is 2.
        state.goToPage(3);
        QCOMPARE(state.currentPage(), qint64(2));

        // Typing: the first page of the matches, counted anew.
        state.setSearchQuery("r1");   // r1, r10..r19, r100..r119
        QCOMPARE(state.currentPage(), qint64(0));
        // r1, r10..r19 and r100..r119: 1 + 10 + 20 = 31 rows, one page.
        QCOMPARE(state.totalCount(), qint64(31));
        QCOMPARE(state.pagedTransactions().size(), 31);
        QVERIFY(!state.hasNextPage());

        // Apply from the fourth page shows the first page of the filtered rows.
        state.setSearchQuery("");
        state.goToPage(3);
        // applyFilters is called while on page index 2, from the fourth page the comment names in
        // goToPage's numbering.
        state.applyFilters("In Progress", "All", std::nullopt, std::nullopt);
        settle(state);
        QCOMPARE(state.currentPage(), qint64(0));
        // Every third of 120 rows is Pending: r0, r3, ..., r117, 40 rows, with r0 newest.
        QCOMPARE(state.totalCount(), qint64(40));
        QCOMPARE(ids(state.pagedTransactions()).first(), QStringLiteral("r0"));

        // A filter that matches nothing.
        state.setSearchQuery("no such row");
        QCOMPARE(state.totalCount(), qint64(0));
        // An empty result still reports one page, not zero.
        QCOMPARE(state.totalPages(), qint64(1));
        QCOMPARE(state.currentPage(), qint64(0));
        QVERIFY(!state.hasNextPage() && !state.hasPrevPage());

        // Clear filters: back to every row, first page, recounted.
        state.clearFilters();
        QVERIFY(!state.hasActiveTxFilters());
        QCOMPARE(state.totalCount(), qint64(120));
        // 120 rows again, ceil(120 / 50) = 3 pages.
        QCOMPARE(state.totalPages(), qint64(3));
        QCOMPARE(state.currentPage(), qint64(0));
    }

    void forcedReloadGoesToTheFirstPage()
    {
        FakeHistory history;
        history.all = rows(120);
        TransactionsScreenState state;
        state.setLoader(history.loader());
        state.initState();
        settle(state);
        // Moves to page index 1 so the reload has a page to leave.
        state.nextPage();
        // A forced reload asks for the whole history from offset 0 again, not for the current
        // page's slice.
        state.reload();
        settle(state);
        QCOMPARE(history.asked.last(), (QPair<int, int>{10000, 0}));
        QCOMPARE(state.currentPage(), qint64(0));
    }

    void onlyTheLatestLoadIsApplied()
    {
        // Held loads let the test finish them in an order of its choice.
        HeldHistory history;
        TransactionsScreenState state;
        state.setLoader(history.loader());
        // Each load copies next when it starts, so the two loads carry different rows.
        history.next = {row("old", "Completed", "2025-01-01", "2025-01-01T00:00:00Z")};
        // The returned tasks are kept so each can be awaited after its release.
        auto first = state.loadData();
        history.next = {row("new", "Completed", "2025-01-02", "2025-01-02T00:00:00Z")};
        auto second = state.loadData();
        // Both loads are waiting: the state started the second without waiting for the first.
        QCOMPARE(history.held.size(), std::size_t(2));
        // The newer answer arrives first, the older one after it.
        *history.held[1]->released = true;
        // awaitTask runs the event loop until the task is done, giving the held coroutine its
        // polls.
        awaitTask(std::move(second));
        QCOMPARE(ids(state.transactions()), QStringList{"new"});
        // Loading ends with the latest load even though the older one is still waiting.
        QVERIFY(!state.isLoading());
        *history.held[0]->released = true;
        // The older answer arrives after the newer one was applied; its rows must not replace
        // them.
        awaitTask(std::move(first));
        QCOMPARE(ids(state.transactions()), QStringList{"new"});
    }

    void failedLoadKeepsRowsAndShowsTheError()
    {
        // Read by reference in the loader, so flipping it changes the next load's outcome without
        // a new loader.
        bool fail = false;
        TransactionsScreenState state;
        state.setLoader([&fail](int limit, int offset) -> QCoro::Task<HistoryPage> {
            if (fail)
                throw std::runtime_error("unexpected answer");
            // Three rows from the shared helper, answered at once.
            co_return pageOf(rows(3), limit, offset);
        });
        state.initState();
        settle(state);
        fail = true;
        state.retry();
        settle(state);
        // The error text is the exception's what(), shown as it is.
        QCOMPARE(state.errorMessage().value_or(QString()), QStringLiteral("unexpected answer"));
        // The three rows loaded earlier are still held after the failure.
        QCOMPARE(state.transactions().size(), 3);
    }

    // The server could not be reached: the page says so with a retry, and
    // claims no count of 0, its pager still shown; a retry that gets through
    // shows the rows.
    void unreachableServerIsNoEmptyHistory()
    {
        // The reason is compared whole and searched for in the shown error text.
        const QString reason = QStringLiteral("The server could not be reached: no connection could be made");
        bool down = true;
        // A screen with no parent; the loader is set before start so the first load already fails.
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader([&down, &reason](int limit, int offset) -> QCoro::Task<HistoryPage> {
            if (down)
                co_return HistoryPage::unreachable(reason);
            co_return pageOf(rows(2), limit, offset);
        });
        screen.start();
        settle(screen.state());
        QCOMPARE(screen.state().errorMessage().value_or(QString()), reason);
        // isVisibleTo(&screen) asks whether the error would show if the screen were shown; this
        // screen is never shown.
        QVERIFY(screen.findChild<QWidget *>("historyError")->isVisibleTo(&screen));
        QVERIFY(screen.findChild<QLabel *>("historyErrorText")->text().contains(reason));
        // The total must not read "0" while the history could not be read.
        QVERIFY(screen.findChild<QLabel *>("historyTotal")->text() != QStringLiteral("0"));
        // The pager stays under the list card, on page 1 of 1.
        QVERIFY(screen.findChild<QWidget *>("historyPager")->isVisibleTo(&screen));
        // The pager text is built from the same translation key and arguments the page uses, so
        // the test does not depend on the English wording.
        QCOMPARE(screen.findChild<QLabel *>("pagerText")->text(), velmora::l10n::t("dashboard.showing_page", {"0", "0", "1", "1"}));
        down = false;
        // The page's own retry button starts the new load, now answered with 2 rows.
        screen.findChild<QPushButton *>("historyRetry")->click();
        settle(screen.state());
        QVERIFY(!screen.state().errorMessage());
        QVERIFY(!screen.findChild<QWidget *>("historyError")->isVisibleTo(&screen));
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 2);
        // The total shows the two rows of the answer.
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("2"));
        QVERIFY(screen.findChild<QWidget *>("historyPager")->isVisibleTo(&screen));

        // A later failure keeps the rows shown.
        down = true;
        // A retry through the state, not the button, fails again since down is true.
        screen.state().retry();
        settle(screen.state());
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 2);
        // After the second failure the two rows and their total stay.
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("2"));
    }

    // A transfer that arrives while the page is open shows in it.
    void openPageShowsATransferThatArrives()
    {
        FakeHistory history;
        // One row at first; the total must read "1" before anything arrives.
        history.all = rows(1);
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        settle(screen.state());
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("1"));
        // The history grows to two rows behind the page's back.
        history.all = rows(2);
        // A static call that tells open pages the history changed; the page reloads on its own.
        TransferService::noteHistoryChanged();
        // QTRY because the reload and redraw run on later turns of the event loop.
        QTRY_COMPARE(screen.findChildren<QWidget *>("historyRow").size(), 2);
        settle(screen.state());
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("2"));
    }

    // A transfer that arrives while a later page of a history over 50 rows
    // is shown: the page loads the whole history as its first load did, the
    // page shown stays, and the activity card counts every transfer.
    void aTransferArrivingKeepsTheLaterPageShown()
    {
        FakeHistory history;
        history.all = rows(120);
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        settle(screen.state());
        // Page index 2 of 120 rows holds rows 100 to 119, 20 rows.
        screen.state().goToPage(3);
        QCOMPARE(screen.state().pagedTransactions().size(), 20);
        // One row more; it is the oldest (r120), so it lands on the page in view.
        history.all = rows(121);
        TransferService::noteHistoryChanged();
        // Waits for the reload the change triggers.
        QTRY_COMPARE(history.asked.size(), 2);
        settle(screen.state());
        // The reload asks for the whole history, as the first load did.
        QCOMPARE(history.asked.last(), (QPair<int, int>{10000, 0}));
        QCOMPARE(screen.state().currentPage(), qint64(2));
        QCOMPARE(screen.state().totalCount(), qint64(121));
        // 121 rows still make 3 pages: ceil(121 / 50).
        QCOMPARE(screen.state().totalPages(), qint64(3));
        QVERIFY(screen.state().localPaging());
        // The third page now holds rows 100 to 120, 21 of them.
        QCOMPARE(screen.state().pagedTransactions().size(), 21);
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 21);
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("121"));
        // A history that shrank to one page shows that page.
        history.all = rows(30);
        TransferService::noteHistoryChanged();
        QTRY_COMPARE(history.asked.size(), 3);
        settle(screen.state());
        // The page falls back to index 0, the only page there is.
        QCOMPARE(screen.state().currentPage(), qint64(0));
        QCOMPARE(screen.state().totalCount(), qint64(30));
        // All 30 rows show at once.
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 30);
    }

    // A transfer that arrives while page 2 of a history over 50 rows is read
    // at its end: the rows in view stay where they stand, while the reload
    // runs (its ring above them) and after it; the new transfer's row goes
    // above them, out of view. A change to a row of page 1 keeps the scroll
    // value itself. The user's own page change starts at the top.
    void anArrivalKeepsTheReadingPlace()
    {
        // Held loads let the test look at the page while the reload is still running.
        HeldHistory history;
        // The first load's rows; answer below sets them again before releasing.
        history.next = rows(60);
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        screen.resize(1100, 800);
        screen.show();
        // Layout, scroll positions and visibility are only meaningful once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        // Answers the load under way with `all`.
        const auto answer = [&](const QList<TransactionView> &all) {
            // The latest held load is the one the state is waiting on; an older, released one must
            // not be answered twice.
            QTRY_VERIFY(!history.held.empty() && !*history.held.back()->released);
            QVERIFY(screen.state().isLoading());
            history.held.back()->rows = all;
            *history.held.back()->released = true;
            settle(screen.state());
        };
        // 60 rows: 50 on page 1 and 10 on page 2.
        answer(rows(60));
        // goToPage(2) moves to page index 1, the last 10 rows, r50 to r59.
        screen.state().goToPage(2);
        QCOMPARE(screen.state().pagedTransactions().size(), 10);
        auto *scroll = screen.findChild<QScrollArea *>();
        QScrollBar *bar = scroll->verticalScrollBar();
        // The scroll range is only known once the rows are laid out.
        QTRY_VERIFY(bar->maximum() > 0);
        // Scrolled to the end, so r59 is the bottom row in view.
        bar->setValue(bar->maximum());
        // "<id>@<y>" of each row in view, top to bottom, once what was
        // posted (layouts, widgets to show) has run.
        const auto inView = [&] {
            // Layout requests and deferred shows are posted events; sending them first makes
            // positions current.
            QCoreApplication::sendPostedEvents();
            QList<QPair<int, QString>> found;
            for (QWidget *row : screen.findChildren<QWidget *>("historyRow")) {
                // The row's rectangle in viewport coordinates; a row is in view when it is visible
                // and overlaps the viewport.
                const QRect at(row->mapTo(scroll->viewport(), QPoint(0, 0)), row->size());
                if (row->isVisible() && at.intersects(scroll->viewport()->rect()))
                    found.append({at.y(), row->property("transactionId").toString()});
            }
            // Sorted by y, so the list reads top to bottom.
            std::sort(found.begin(), found.end());
            QStringList out;
            for (const auto &[y, id] : found)
                out << QStringLiteral("%1@%2").arg(id).arg(y);
            return out;
        };
        // The reading place before anything arrives.
        const QStringList before = inView();
        // At least three rows in view and r59 last confirm the list is scrolled to its end.
        QVERIFY2(before.size() >= 3 && before.last().startsWith(QStringLiteral("r59@")), qPrintable(before.join(' ')));

        QList<TransactionView> grown = rows(60);
        // Dated 2025-01-04, newer than every generated row (the newest is 60 hours after
        // 2025-01-01), so it sorts first and pushes r49 down onto page 2.
        grown.prepend(row(QStringLiteral("arrived"), "Pending", "2025-01-04", "2025-01-04T00:00:00Z"));
        TransferService::noteHistoryChanged();
        // Checked while the reload is still held, only the notice has been sent.
        QCOMPARE(inView(), before);   // the ring shows above, the rows stay
        answer(grown);
        // Still the second page after the reload.
        QCOMPARE(screen.state().currentPage(), qint64(1));
        // 61 rows: page index 1 holds rows 50 to 60 of the new order, r49 to r59, 11 rows.
        QCOMPARE(screen.state().pagedTransactions().size(), 11);
        // r49 goes above the rows in view, so every row still in view keeps its y.
        QCOMPARE(inView(), before);
        // Still scrolled to the end after the row was added above.
        QCOMPARE(bar->value(), bar->maximum());

        const int value = bar->value();
        // A change to a page-1 row; the rows on page 2 and their count stay the same.
        grown[0].status = QStringLiteral("Completed");
        TransferService::noteHistoryChanged();
        answer(grown);
        QCOMPARE(bar->value(), value);
        QCOMPARE(inView(), before);

        // A page change the user asks for through goToPage.
        screen.state().goToPage(1);
        // The new page starts at the top.
        QCOMPARE(bar->value(), 0);
        // The arrived transfer is now the first row of page 1.
        QCOMPARE(ids(screen.state().pagedTransactions()).first(), QStringLiteral("arrived"));
    }

    // In each expected list 0 stands for a gap between page numbers, and 1 and the last page are
    // listed first and last.
    void pageButtons_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("total");
        QTest::addColumn<QList<int>>("expected");
        // Page 6 of 20 lists 1, a gap, 4 to 8 (two either side of 6), a gap, and 20.
        QTest::newRow("6 of 20") << 6 << 20 << QList<int>{1, 0, 4, 5, 6, 7, 8, 0, 20};
        QTest::newRow("1 of 3") << 1 << 3 << QList<int>{1, 2, 3};
        QTest::newRow("5 of 10") << 5 << 10 << QList<int>{1, 0, 3, 4, 5, 6, 7, 0, 10};
        // With five pages every number is listed and no gap is needed.
        QTest::newRow("4 of 5") << 4 << 5 << QList<int>{1, 2, 3, 4, 5};
        // A total of 0 pages still lists page 1.
        QTest::newRow("1 of 0") << 1 << 0 << QList<int>{1};
    }

    void pageButtons()
    {
        QFETCH(int, current);
        QFETCH(int, total);
        QFETCH(QList<int>, expected);
        // pageButtons is static, so the numbering is checked without a screen.
        QCOMPARE(TransactionsScreen::pageButtons(current, total), expected);
    }

    void pageShowsRowsChipsAndPager()
    {
        FakeHistory history;
        history.all = rows(120);
        // Index 1 is r1, the row checked below as expired.
        history.all[1].status = "Expired";
        history.all[2].status = "Delivered";
        TransactionsScreen screen(nullptr, false);
        showLoaded(screen, history);

        QList<QWidget *> cards = screen.findChildren<QWidget *>("historyRow");
        // One page of the 120 rows: 50 rows.
        QCOMPARE(cards.size(), 50);
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("120"));
        // Three page buttons, as pageButtons(1, 3) gives 1, 2, 3.
        QCOMPARE(screen.findChildren<QPushButton *>("pagerPage").size(), 3);
        // On the first page only Next is enabled.
        QVERIFY(screen.findChild<QToolButton *>("pagerNext")->isEnabled());
        QVERIFY(!screen.findChild<QToolButton *>("pagerPrevious")->isEnabled());
        // The expired row is dimmed, says so, and opens nothing.
        QWidget *expired = nullptr;
        // Rows are matched by their transactionId property, not by their place in the list.
        for (QWidget *card : cards)
            if (card->property("transactionId") == "r1")
                expired = card;
        QVERIFY(expired);
        // The row is disabled, so clicks on it open nothing.
        QVERIFY(!expired->isEnabled());
        QVERIFY(expired->findChild<QLabel *>("rowExpired"));

        // Typing filters at once, on page 0; Clear filters empties the field.
        screen.findChild<QPushButton *>("pagerPage")->click();
        // keyClicks types one character at a time, so filtering runs after each key.
        QTest::keyClicks(screen.findChild<QLineEdit *>("historySearch"), "r11");
        QCOMPARE(screen.state().searchQuery(), QStringLiteral("r11"));
        // "r11" matches r11 and r110 to r119 of r0 to r119: 11 rows.
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 11);   // r11, r110..r119
        // One chip for the search, none for the untouched status, target and dates.
        QCOMPARE(screen.findChildren<QWidget *>("filterChip").size(), 1);
        // The search chip quotes the typed text in typographic double quotes.
        QCOMPARE(screen.findChild<QLabel *>("filterChipText")->text(), QStringLiteral("\u201Cr11\u201D"));
        screen.findChild<QPushButton *>("historyClearFilters")->click();
        QCOMPARE(screen.findChild<QLineEdit *>("historySearch")->text(), QString());
        // With no filters left the chip row is hidden.
        QVERIFY(!screen.findChild<QWidget *>("historyChips")->isVisible());
        // All 120 rows back, a first page of 50.
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 50);
    }
    // What a row previews of its content, and when it says there is more.
    void rowPreviews_data()
    {
        // fields are set on a row whose content fields were emptied; lines are "<icon> <text>" as
        // previewLines reads them; more says whether the row shows its "more" marker.
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("more");
        // The icon names the text and file lines carry, with the space previewLines puts after the
        // icon.
        const QString text = QStringLiteral("notes ");
        const QString file = QStringLiteral("attach_file ");
        QTest::newRow("a text without a dot, listed once")
            << QVariantMap{{"is_text", true}, {"text_payload", "hello there"}, {"content_lines", QStringList{"hello there"}}}
            << QStringList{text + "hello there"} << false;
        QTest::newRow("a text with a dot, listed once as a text")
            << QVariantMap{{"is_text", true}, {"text_payload", "see example.com"}, {"content_lines", QStringList{"see example.com"}}}
            << QStringList{text + "see example.com"} << false;
        QStringList seven;
        for (int i = 1; i <= 7; ++i)
            seven << QStringLiteral("photo%1.jpg").arg(i);
        // Seven files show as one summary line of the files field and the size joined by a bullet,
        // plus the more marker.
        QTest::newRow("seven files: the summary and the more line")
            << QVariantMap{{"content_lines", seven}, {"files", "7 files"}, {"size", "3.2 MB"}}
            << QStringList{file + QStringLiteral("7 files \u2022 3.2 MB")} << true;
        // Five files: the same summary line, without the more marker.
        QTest::newRow("five files: the summary alone")
            << QVariantMap{{"content_lines", seven.mid(0, 5)}, {"files", "5 files"}, {"size", "1 MB"}}
            << QStringList{file + QStringLiteral("5 files \u2022 1 MB")} << false;
        // A text transfer with no text shows the word "text".
        QTest::newRow("a text transfer without its text") << QVariantMap{{"is_text", true}} << QStringList{text + "text"} << false;
        // A message and five files: the message line and the first four files, then the more
        // marker.
        QTest::newRow("a message and five files: the message and four")
            << QVariantMap{{"text_payload", "note"}, {"content_lines", seven.mid(0, 5)}}
            << QStringList{text + "note", file + "photo1.jpg", file + "photo2.jpg", file + "photo3.jpg", file + "photo4.jpg"} << true;
        // None of these holds a dot, and the message "c" is one of them.
        QStringList sixListed{"a", "b", "c", "d", "e", "f"};
        // Six lines: the first five shown in content order with the text icon, no separate message
        // line, and the more marker.
        QTest::newRow("six text lines with the message among them: five")
            << QVariantMap{{"text_payload", "c"}, {"content_lines", sixListed}}
            << QStringList{text + "a", text + "b", text + "c", text + "d", text + "e"} << true;
        // Blank and blank-only lines are dropped and " a.pdf " is shown trimmed; the message
        // "c.pdf" comes first as text, then the three files including c.pdf again, and the more
        // marker is expected.
        QTest::newRow("blank lines dropped, five entries: no more line")
            << QVariantMap{{"content_lines", QStringList{" a.pdf ", "", "b.pdf", "  ", "c.pdf"}}, {"text_payload", "c.pdf"}}
            << QStringList{text + "c.pdf", file + "a.pdf", file + "b.pdf", file + "c.pdf"} << true;
        // With no content, no files field and no size, the row falls back to "file • 0 B".
        QTest::newRow("nothing known") << QVariantMap{} << QStringList{file + QStringLiteral("file \u2022 0 B")} << false;
    }

    void rowPreviews()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(QStringList, lines);
        QFETCH(bool, more);
        FakeHistory history;
        // A dated row, so it sorts and shows normally.
        TransactionView one = row(QStringLiteral("p1"), "Completed", "2025-01-02", "2025-01-02T10:00:00Z");
        // Only the content the case names.
        one.files.clear();
        // size is reset rather than cleared, leaving it with no value at all.
        one.size.reset();
        one.text_payload.clear();
        one.content_lines.clear();
        one.is_text = false;
        // Applied after the clearing, so the case's fields win.
        apply(one, fields);
        history.all = {one};
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        screen.resize(1100, 800);
        // The screen is never shown; settle only waits for the load, and the row is built without
        // being shown.
        settle(screen.state());
        QWidget *card = screen.findChild<QWidget *>("historyRow");
        QVERIFY(card);
        QCOMPARE(previewLines(card), lines);
        // The more marker is a separate "rowMore" label, present or absent.
        QCOMPARE(card->findChild<QLabel *>("rowMore") != nullptr, more);
    }

    void statusBadges_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("dark");
        // The colour column codes two theme colours: an invalid QColor means the theme's muted
        // text colour and Qt::red means the theme's error red, both worked out in statusBadges.
        QTest::addColumn<QColor>("colour");   // invalid: the theme's muted text colour; red: the theme's error red
        QColor darkGreen(0xFF4ADE80);
        // The dark form of the Completed colour is the same colour at 80 % opacity.
        darkGreen.setAlphaF(0.8f);
        // Qt::red is only a marker here; the red compared is the theme's.
        const QColor darkRed(Qt::red);
        QTest::newRow("Completed, light") << "Completed" << false << QColor(0xFF22C55E);
        QTest::newRow("Completed, dark") << "Completed" << true << darkGreen;
        QTest::newRow("Pending, light") << "Pending" << false << QColor(0xFFFF9800);
        QTest::newRow("Declined, dark") << "Declined" << true << darkRed;
        QTest::newRow("Expired, dark") << "Expired" << true << darkRed;
        // Delivered and an unknown status get the muted text colour.
        QTest::newRow("Delivered") << "Delivered" << false << QColor();
        QTest::newRow("Unknown, dark") << "Unknown" << true << QColor();
    }

    void statusBadges()
    {
        QFETCH(QString, status);
        QFETCH(bool, dark);
        QFETCH(QColor, colour);
        // The error red is the theme's, read when the badge is drawn, at 80 % in the dark form.
        const QColor errorRed = velmora::ui::withAlpha(velmora::ui::themeColor(velmora::ui::ColorRole::Error), 0.8);
        // Resolves the coded column: marker red to the error red, a valid colour as given, an
        // invalid one to OnSurfaceVariant.
        const QColor expected = colour == QColor(Qt::red) ? errorRed
                                : colour.isValid()        ? colour
                                                          : velmora::ui::Style::instance().color(velmora::ui::ColorRole::OnSurfaceVariant);
        // statusColor is static and takes the theme form as an argument, apart from any screen.
        QCOMPARE(TransactionsScreen::statusColor(status, dark), expected);
        // Pending and the reds share one orange and one red in the light theme.
        QCOMPARE(TransactionsScreen::statusColor(QStringLiteral("Declined"), false), TransactionsScreen::statusColor(QStringLiteral("Expired"), false));
        QVERIFY(TransactionsScreen::statusColor(QStringLiteral("Pending"), false) != TransactionsScreen::statusColor(QStringLiteral("Declined"), false));

        // On a row: the status in bold in its colour; no status reads "Unknown".
        FakeHistory history;
        // The first row has the case's status; the second is added with a placeholder status.
        history.all = {row(QStringLiteral("b1"), status.toUtf8().constData(), "2025-01-02", "2025-01-02T10:00:00Z")};
        history.all.append(row(QStringLiteral("b2"), "x", "2025-01-01", "2025-01-01T10:00:00Z"));
        // The second row's status is cleared, so it is the row with no status.
        history.all[1].status.clear();
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        settle(screen.state());
        QStringList badges;
        for (auto *card : screen.findChildren<QWidget *>("historyRow")) {
            // The row without a status is expected to read and colour as "Unknown".
            const QString shownStatus = card->property("transactionId") == QLatin1String("b1") ? status : QStringLiteral("Unknown");
            auto *badge = card->findChild<QLabel *>("statusBadge");
            badges << badge->text();
            // Bold is checked through the badge's style sheet text.
            QVERIFY(badge->styleSheet().contains(QStringLiteral("font-weight: bold")));
            // The colour is worked out for the theme the screen uses, which is light here whatever
            // the case's dark column says.
            const QColor badgeColour = TransactionsScreen::statusColor(shownStatus, themeIsDark());
            QCOMPARE(badge->property("statusColor").value<QColor>(), badgeColour);
            // Its text, in the status's hue, reads on its tint over the card.
            const QColor surface = velmora::ui::Style::instance().color(velmora::ui::ColorRole::Surface);
            // The badge's tint is its colour at a tenth of its own alpha over the card surface: an
            // opaque colour gives 0.1, the 80 % dark green 0.08.
            const QColor tint = velmora::ui::blend(velmora::ui::withAlpha(badgeColour, 0.1 * badgeColour.alphaF()), surface);
            const QColor textColour = badge->property("textColor").value<QColor>();
            // The text colour must reach the shared text contrast threshold on that tint.
            QVERIFY2(velmora::ui::contrastRatio(textColour, tint) >= velmora::ui::kTextContrast, qPrintable(textColour.name()));
            // The style sheet must carry the same text colour the property reports.
            QVERIFY(badge->styleSheet().contains(velmora::ui::Style::cssColor(textColour)));
        }
        // Sorted on both sides, since row order is not what this checks.
        badges.sort();
        // The expected labels come from transferStatusLabel and the translation key, not from
        // literal English.
        QStringList expectedBadges{transferStatusLabel(status), velmora::l10n::t("dashboard.unknown")};
        expectedBadges.sort();
        QCOMPARE(badges, expectedBadges);
    }

    // What a row lists: a text transfer its text once (also a text that
    // looks like a file name); a file transfer without a text one summary
    // line, its files and their size, never the names one a line; a file
    // transfer with a text, the text then the files.
    void rowContents_data()
    {
        // fields are applied to a row whose content lines were cleared; lines are what
        // previewLines returns for the whole screen.
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QStringList>("lines");
        const QString text = QStringLiteral("notes "), file = QStringLiteral("attach_file ");
        // is_text wins over the dot in "notes.txt", and the files field and the "—" size are not
        // shown.
        QTest::newRow("text with a dot") << QVariantMap{{"is_text", true}, {"text_payload", "see notes.txt"}, {"files", "see notes.txt"},
                                                        {"content_lines", QStringList{"see notes.txt"}}, {"size", "\u2014"}}
                                         << QStringList{text + "see notes.txt"};
        QTest::newRow("plain text") << QVariantMap{{"is_text", true}, {"text_payload", "hello"}, {"content_lines", QStringList{"hello"}}}
                                    << QStringList{text + "hello"};
        // Two files without a text: one summary line, the files field then the size.
        QTest::newRow("two files") << QVariantMap{{"files", "a.pdf | b.png"}, {"content_lines", QStringList{"a.pdf", "b.png"}}, {"size", "3.00 MB"}}
                                   << QStringList{file + QStringLiteral("a.pdf | b.png \u2022 3.00 MB")};
        // The same two files with a text: the text first, then one line per file and no size.
        QTest::newRow("files and a text") << QVariantMap{{"files", "a.pdf | b.png"}, {"text_payload", "for you"},
                                                         {"content_lines", QStringList{"a.pdf", "b.png"}}, {"size", "3.00 MB"}}
                                          << QStringList{text + "for you", file + "a.pdf", file + "b.png"};
        // No content lines at all: the summary from files and size alone.
        QTest::newRow("no names") << QVariantMap{{"files", "1 file"}, {"size", "5 B"}} << QStringList{file + "1 file \u2022 5 B"};
        // Names without a dot in a file transfer still make the file summary.
        QTest::newRow("stored names without a dot")
            << QVariantMap{{"files", "README | LICENSE | Makefile"}, {"content_lines", QStringList{"README", "LICENSE", "Makefile"}}, {"size", "2.00 KB"}}
            << QStringList{file + QStringLiteral("README | LICENSE | Makefile \u2022 2.00 KB")};
        // Stored names are files, also without a dot, as in the details.
        QTest::newRow("stored names and a text without a dot")
            << QVariantMap{{"files", "README | a.pdf"}, {"text_payload", "see README"}, {"content_lines", QStringList{"README", "a.pdf"}}, {"size", "2.00 KB"}}
            << QStringList{text + "see README", file + "README", file + "a.pdf"};
        // A text transfer whose text equals a stored name still shows only the text.
        QTest::newRow("a text transfer named like a stored file")
            << QVariantMap{{"is_text", true}, {"files", "README"}, {"text_payload", "README"}, {"content_lines", QStringList{"README"}}, {"size", "\u2014"}}
            << QStringList{text + "README"};
    }

    void rowContents()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(QStringList, lines);
        FakeHistory history;
        // No created_at; the single row needs none to show.
        TransactionView r = row(QStringLiteral("x1"), QStringLiteral("Completed"), QStringLiteral("2025-01-01"));
        // Cleared so only the case's content lines exist.
        r.content_lines.clear();
        apply(r, fields);
        history.all = {r};
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.start();
        settle(screen.state());
        // The screen holds one row, so previewLines over the whole screen reads that row.
        QCOMPARE(previewLines(&screen), lines);
    }

    // A file row whose names do not fit cuts the names and keeps the size,
    // at both widths.
    void longNamesKeepTheSize_data()
    {
        // Widths either side of the 768 px form switch.
        QTest::addColumn<int>("width");
        QTest::newRow("700") << 700;
        QTest::newRow("1280") << 1280;
    }
    void longNamesKeepTheSize()
    {
        QFETCH(int, width);
        FakeHistory history;
        TransactionView r = row(QStringLiteral("x1"), QStringLiteral("Completed"), QStringLiteral("2025-01-01"));
        // Twelve long names, far more than one line of either width holds.
        QStringList names;
        for (int i = 0; i < 12; ++i)
            names << QStringLiteral("quarterly-report-final-version-%1.pdf").arg(i);
        // Joined the way the files field joins names, with " | ".
        r.files = names.join(QStringLiteral(" | "));
        r.content_lines = names;
        r.size = QStringLiteral("17.9 KB");
        history.all = {r};
        TransactionsScreen screen(nullptr, false);
        // The page is shown at 1100 px first and resized after.
        showLoaded(screen, history);
        screen.resize(width, 800);
        // The resize reaches the widget through the window system, so the test waits for it.
        QTRY_COMPARE(screen.width(), width);
        // Lets the layout run at the new width before measuring.
        QCoreApplication::processEvents();
        const auto lines = screen.findChildren<QWidget *>("rowContentLine");
        // Without a text, the names and the size share one summary line.
        QCOMPARE(lines.size(), 1);
        const auto *cut = lines.first()->findChild<velmora::ui::ElidedLabel *>("rowContent");
        // The names are cut to fit.
        QVERIFY(cut->isElided());
        const QLabel *size = lines.first()->findChild<QLabel *>("rowContentKept");
        QVERIFY(size);
        // The size sits in its own label, with its bullet.
        QCOMPARE(size->text(), QStringLiteral("\u2022 17.9 KB"));
        QVERIFY(size->isVisible());
        // Drawn whole inside the line, right after the names.
        QVERIFY(size->width() >= size->sizeHint().width());
        // Its right edge lies inside the line.
        QVERIFY(size->geometry().right() < lines.first()->width());
        // geometry().right() is the last pixel column of the names, so the size starts at or after
        // it and does not overlap.
        QVERIFY(size->x() >= cut->geometry().right());
    }

    // An account without transfers: the list card shows its header and the
    // pager ("0 of 0", page 1 of 1), and nothing else: no message of its own.
    void emptyHistoryShowsTheListCardAndItsPager()
    {
        // An empty history: pageOf answers no rows, a total of 0 and one page.
        FakeHistory history;
        TransactionsScreen screen(nullptr, false);
        screen.state().setLoader(history.loader());
        screen.resize(1100, 800);
        // Shown before start here, so the first load is drawn in a visible page.
        screen.show();
        screen.start();
        settle(screen.state());
        QVERIFY(screen.findChildren<QWidget *>("historyRow").isEmpty());
        QVERIFY(screen.findChild<QWidget *>("historyPager")->isVisibleTo(&screen));
        QCOMPARE(screen.findChild<QLabel *>("pagerText")->text(), velmora::l10n::t("dashboard.showing_page", {"0", "0", "1", "1"}));
        QCOMPARE(screen.findChild<QLabel *>("historyTotal")->text(), QStringLiteral("0"));
        // The list card's texts: its title and the pager's, no more (a
        // shown layout shows the pager's new label on its next turn).
        QWidget *card = screen.findChild<QLabel *>("historyListTitle")->parentWidget();
        // Visible labels with text under the card, by object name, sorted.
        const auto shown = [&] {
            QStringList names;
            for (QLabel *label : card->findChildren<QLabel *>())
                if (label->isVisibleTo(&screen) && !label->text().isEmpty())
                    names << label->objectName();
            names.sort();
            return names;
        };
        // QTRY because the pager's text becomes visible on a later layout turn.
        QTRY_COMPARE(shown(), (QStringList{QStringLiteral("historyListTitle"), QStringLiteral("pagerText")}));
    }

    // The list card's header follows the window across 768 px: one line in
    // the desktop form, the title above the controls in the mobile form.
    void headerFollowsTheWidth()
    {
        FakeHistory history;
        history.all = rows(3);
        // The screen sits in a plain window's layout, so resizing the window resizes the screen as
        // the app's window would.
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *screen = new TransactionsScreen(&window, false);
        layout->addWidget(screen);
        screen->state().setLoader(history.loader());
        screen->start();
        settle(screen->state());
        auto *title = screen->findChild<QLabel *>("historyListTitle");
        auto *search = screen->findChild<QLineEdit *>("historySearch");
        // The title's middle lies within the search field's height.
        const auto oneLine = [&] {
            const int middle = title->mapTo(screen, QPoint(0, title->height() / 2)).y();
            const int top = search->mapTo(screen, QPoint(0, 0)).y();
            return middle > top && middle < top + search->height();
        };
        window.resize(1100, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(oneLine());
        // In the wide form the search field is 320 px wide.
        QCOMPARE(search->width(), 320);
        // 700 px is below the 768 px switch, giving the mobile form.
        window.resize(700, 800);
        QTRY_VERIFY(!oneLine());
        // The search field's top is at or below the title's bottom.
        QTRY_VERIFY(search->mapTo(screen, QPoint(0, 0)).y() > title->mapTo(screen, QPoint(0, title->height())).y() - 1);
        QVERIFY(search->width() > 320);   // takes the free width of its line
        // 1000 px is back above the switch.
        window.resize(1000, 800);
        QTRY_VERIFY(oneLine());
        QCOMPARE(search->width(), 320);
    }

    void filterDialogAppliesOnlyOnApply()
    {
        FakeHistory history;
        history.all = rows(120);
        TransactionsScreen screen(nullptr, false);
        showLoaded(screen, history);
        // The picker's bounds are worked out from today's year.
        const int year = QDate::currentDate().year();
        QList<QDate> bounds;
        // The override takes the picker's initial date and bounds, records them and answers
        // 2025-03-01 every time, so no real picker opens.
        velmora::dialogs::setDatePickerOverride([&bounds](QDate initial, QDate first, QDate last) -> std::optional<QDate> {
            bounds = {initial, first, last};
            return QDate(2025, 3, 1);
        });
        // Clicks the chip of that object name whose "value" property matches; the dialog's widgets
        // are found under the screen's window.
        const auto choose = [&screen](const char *name, const QString &value) {
            for (QPushButton *b : screen.window()->findChildren<QPushButton *>(name))
                if (b->property("value").toString() == value)
                    b->click();
        };

        // Changed, then dismissed: nothing changes.
        screen.showFilterDialog();
        choose("statusChoice", "Failed");
        screen.window()->findChild<QPushButton *>("fromDateButton")->click();
        // The picker opens at today, bounded by January 1 five years back and five years ahead.
        QCOMPARE(bounds, (QList<QDate>{QDate::currentDate(), QDate(year - 5, 1, 1), QDate(year + 5, 1, 1)}));
        // ModalDialog::of finds the modal wrapper around the dialog; closing it dismisses the
        // choices.
        velmora::dialogs::ModalDialog::of(screen.window()->findChild<QWidget *>("filterDialog"))->close();
        // Nothing chosen before the dismissal reached the state.
        QCOMPARE(screen.state().statusFilter(), QStringLiteral("All"));
        QVERIFY(!screen.state().fromDate());

        // Applied: the chips in their order.
        screen.showFilterDialog();
        choose("statusChoice", "Failed");
        choose("targetChoice", "Devices");
        screen.window()->findChild<QPushButton *>("fromDateButton")->click();
        // The last 10 characters, the length of yyyy-MM-dd, show the picked date on the button.
        QCOMPARE(screen.window()->findChild<QPushButton *>("fromDateButton")->text().right(10), QStringLiteral("2025-03-01"));
        // Only Apply hands the choices to the state.
        screen.window()->findChild<QPushButton *>("filterApply")->click();
        settle(screen.state());
        // The search is typed after applying, so its chip comes last.
        QTest::keyClicks(screen.findChild<QLineEdit *>("historySearch"), "r");
        QStringList chips;
        for (QWidget *chip : screen.findChildren<QWidget *>("filterChip"))
            chips.append(chip->property("icon").toString() + QLatin1Char(' ') + chip->findChild<QLabel *>("filterChipText")->text());
        // Chips read "<icon> <label>": status, target, from date, then search.
        QCOMPARE(chips, (QStringList{"flag Failed", "swap_horiz Devices", "date_range From 2025-03-01", "search \u201Cr\u201D"}));
        // Applying went to the first page.
        QCOMPARE(screen.state().currentPage(), qint64(0));

        // Reset empties everything, the search field too.
        screen.showFilterDialog();
        // Reset clears the state's filters straight away.
        screen.window()->findChild<QPushButton *>("filterReset")->click();
        settle(screen.state());
        QVERIFY(!screen.state().hasActiveTxFilters());
        QCOMPARE(screen.findChild<QLineEdit *>("historySearch")->text(), QString());
        // The override is cleared so it does not outlast this test.
        velmora::dialogs::setDatePickerOverride({});
    }

    // The filter dialog switched while open (light/English to dark/German)
    // looks as the one opened in dark/German with the same choice: its
    // chips' labels and colours and the headings; the choice stays.
    void filterDialogSwitchedLooksAsOpened()
    {
        using velmora::test_support::applyLook;
        // The guard restores the light theme and English even when a check returns early.
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        FakeHistory history;
        history.all = rows(3);
        // Builds and shows a page for the shared history, opens its filter dialog and selects
        // Failed, returning the dialog.
        const auto open = [&history](TransactionsScreen &screen) {
            showLoaded(screen, history);
            screen.showFilterDialog();
            for (QPushButton *b : screen.window()->findChildren<QPushButton *>("statusChoice"))
                if (b->property("value").toString() == QLatin1String("Failed"))
                    b->click();
            return screen.window()->findChild<QWidget *>("filterDialog");
        };
        applyLook(false, QStringLiteral("en"));
        TransactionsScreen switchedScreen(nullptr, false);
        // Opened in the light English look, then switched.
        QWidget *switched = open(switchedScreen);
        // Switching the look while the first dialog is open.
        applyLook(true, QStringLiteral("de"));
        TransactionsScreen freshScreen(nullptr, false);
        // A second page and dialog opened directly in the dark German look, to compare against.
        QWidget *fresh = open(freshScreen);
        QVERIFY(switched && fresh);
        // The card takes the longer labels' width once its layout has run.
        QTRY_COMPARE(switched->size(), fresh->size());
        QString why;
        // sameLook reports in why what first differed.
        QVERIFY2(velmora::test_support::sameLook(switched, fresh, &why), qPrintable(why));
        // The switched dialog still has Failed chosen and nothing else.
        for (QPushButton *b : switched->findChildren<QPushButton *>("statusChoice"))
            QCOMPARE(b->isChecked(), b->property("value").toString() == QLatin1String("Failed"));
    }

    // A row's badge shows the row's own status ("Pending", "Declined"), and
    // the filter choice that finds it still does.
    void rowStatusesReadAsTheirOwn_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("choice");
        QTest::newRow("completed") << "Completed" << "Completed";
        // The stored status "Pending" is found by the filter choice "In Progress", and "Declined"
        // by "Failed".
        QTest::newRow("pending") << "Pending" << "In Progress";
        QTest::newRow("declined") << "Declined" << "Failed";
    }

    void rowStatusesReadAsTheirOwn()
    {
        QFETCH(QString, status);
        QFETCH(QString, choice);
        FakeHistory history;
        // One row with the case's status.
        history.all = {row(QStringLiteral("s1"), status.toUtf8().constData(), "2025-01-02", "2025-01-02T10:00:00Z")};
        TransactionsScreen screen(nullptr, false);
        showLoaded(screen, history);
        screen.showFilterDialog();
        QPushButton *chosen = nullptr;
        for (QPushButton *b : screen.window()->findChildren<QPushButton *>("statusChoice"))
            if (b->property("value").toString() == choice)
                chosen = b;
        // The choice's chip exists in the dialog.
        QVERIFY(chosen);
        // The badge shows the stored status itself in English.
        QCOMPARE(screen.findChild<QLabel *>("statusBadge")->text(), status);
        chosen->click();
        screen.window()->findChild<QPushButton *>("filterApply")->click();
        settle(screen.state());
        // The one row stays after the filter is applied.
        QCOMPARE(screen.findChildren<QWidget *>("historyRow").size(), 1);
    }

    // The filter dialog's choice chips: the working value's chip is drawn
    // selected (filled, with a check), the others are not; a tap moves it.
    // Then the chip of an active filter on the page.
    void filterChipsShowTheChoice_data() { themes_data(); }
    void filterChipsShowTheChoice()
    {
        QFETCH(bool, dark);
        // The theme is applied before the page is built and restored to light at the end of the
        // test.
        ThemeScope theme(dark);
        FakeHistory history;
        history.all = rows(3);
        TransactionsScreen screen(nullptr, false);
        showLoaded(screen, history);
        // grab needs the chips painted, so the window must be exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        screen.showFilterDialog();
        // The fill a selected chip is expected to have.
        const QColor selectedFill = velmora::ui::Style::instance().color(velmora::ui::ColorRole::PrimaryContainer);
        // Samples one pixel 5 px in from the chip's right edge at half its height, compared
        // exactly with the expected fill.
        const auto fillOf = [](QPushButton *chip) {
            const QImage image = chip->grab().toImage();
            return image.pixelColor(image.width() - 5, image.height() / 2);
        };
        // The chips of one name, keyed by their "value" property.
        const auto chips = [&screen](const char *name) {
            QMap<QString, QPushButton *> out;
            for (QPushButton *b : screen.window()->findChildren<QPushButton *>(name))
                out.insert(b->property("value").toString(), b);
            return out;
        };
        // For each chip: checked, filled and given an icon only if it holds the value; the failure
        // message names the chip and both colours.
        const auto checkOnlySelected = [&](const char *name, const QString &value) {
            for (auto [key, chip] : chips(name).asKeyValueRange()) {
                const bool selected = key == value;
                QCOMPARE(chip->isChecked(), selected);
                QVERIFY2((fillOf(chip) == selectedFill) == selected, qPrintable(key + " " + fillOf(chip).name() + " " + selectedFill.name()));
                // An icon only on the selected chip.
                QCOMPARE(chip->icon().isNull(), !selected);
            }
        };
        // QTRY waits for the dialog's chips to be shown before grabbing them.
        QTRY_VERIFY(chips("statusChoice").value("All")->isVisible());
        checkOnlySelected("statusChoice", "All");
        checkOnlySelected("targetChoice", "All");
        chips("statusChoice").value("Completed")->click();
        checkOnlySelected("statusChoice", "Completed");
        // A second tap on the chosen chip leaves it chosen rather than clearing the choice.
        chips("statusChoice").value("Completed")->click();   // stays chosen
        checkOnlySelected("statusChoice", "Completed");
        // Choosing a status leaves the target choice as it was.
        checkOnlySelected("targetChoice", "All");
        // Text on the selected and the plain chip reads.
        const QColor onSelected = velmora::ui::Style::instance().color(velmora::ui::ColorRole::OnPrimaryContainer);
        // Text on the selected fill reaches the contrast threshold.
        QVERIFY(velmora::ui::contrastRatio(onSelected, selectedFill) >= velmora::ui::kTextContrast);
        velmora::dialogs::ModalDialog::of(screen.window()->findChild<QWidget *>("filterDialog"))->close();

        // The active filter's chip: its label in the primary colour's hue
        // reads on the chip's tint (the dark primary read 4.2:1).
        screen.state().applyFilters(QStringLiteral("Completed"), QStringLiteral("All"), std::nullopt, std::nullopt);
        settle(screen.state());
        auto *label = screen.findChild<QLabel *>("filterChipText");
        QVERIFY(label);
        const QColor primary = velmora::ui::themeColor(velmora::ui::ColorRole::Primary);
        // The chip's tint is the primary colour at 12 % over the surface colour.
        const QColor tint = velmora::ui::blend(velmora::ui::withAlpha(primary, 0.12), velmora::ui::themeColor(velmora::ui::ColorRole::Surface));
        const QColor text = label->property("textColor").value<QColor>();
        // Its label colour reaches the contrast threshold on that tint.
        QVERIFY2(velmora::ui::contrastRatio(text, tint) >= velmora::ui::kTextContrast, qPrintable(text.name() + " on " + tint.name()));
        QVERIFY(label->styleSheet().contains(velmora::ui::Style::cssColor(text)));
    }

    // Icons are glyphs of the icon font: no picture character (emoji,
    // dingbat, arrow) stands in a text of the page or its dialogs, and every
    // icon's name is one glyph of the font (a misspelt name would show as
    // its letters).
    void iconsComeFromTheIconFont()
    {
        FakeHistory history;
        history.all = rows(8);
        // Expired and Declined rows bring their own icons and the expired note.
        history.all[0].status = "Expired";
        history.all[1].status = "Declined";
        // A message line in one row.
        history.all[2].text_payload = "See the notes";
        // Six content lines make row r3 show the more marker.
        history.all[3].content_lines = QStringList{"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"};
        TransactionsScreen screen(nullptr, false);
        showLoaded(screen, history);
        // At least eight icons among the page's eight rows.
        verifyIcons(&screen, 8);
        QVERIFY(screen.findChild<QLabel *>("rowExpired"));
        QVERIFY(screen.findChild<QLabel *>("rowMore"));
        // The active filters' chips.
        screen.state().applyFilters(QStringLiteral("Completed"), QStringLiteral("Devices"), QDate(2024, 1, 1), QDate(2026, 1, 1));
        // The search adds the fifth chip.
        QTest::keyClicks(screen.findChild<QLineEdit *>("historySearch"), "r");
        settle(screen.state());
        QCOMPARE(screen.findChildren<QWidget *>("filterChip").size(), 5);
        verifyIcons(&screen, 5);

        screen.showFilterDialog();
        auto *filter = screen.window()->findChild<QWidget *>("filterDialog");
        QVERIFY(filter);
        // Zero: the dialog need not hold MaterialIcon widgets, but none of its texts may hold a
        // picture character.
        verifyIcons(filter, 0);
        // The from-date button's icon is a QIcon, checked apart from the glyph widgets.
        QVERIFY(!screen.window()->findChild<QPushButton *>("fromDateButton")->icon().isNull());
        velmora::dialogs::ModalDialog::of(filter)->close();

        // Declined and Expired add their notes' icons, Completed has none.
        for (const QString &status : {QStringLiteral("Declined"), QStringLiteral("Expired"), QStringLiteral("Completed")}) {
            // Two targets, a message and three content lines fill the dialog's cards.
            TransactionDetailsDialog dialog(viewOf({{"id", "i1"}, {"status", status}, {"display_info", "To: Laptop, Phone"}, {"target_count", 2},
                                                    {"text_payload", "hello"}, {"content_lines", QStringList{"a.pdf", "b.png", "hello"}}}));
            verifyIcons(&dialog, 8);
        }
    }

    // The details dialog is as high as the window lets it be, and follows
    // the window: a transfer of seven files shows its files, not a short box
    // that scrolls inside.
    // The details of a transfer of seven files, opened over `window` shown
    // at `size`.
    static TransactionDetailsDialog *openSevenFiles(QWidget &window, QSize size, int files = 7, const QString &status = QStringLiteral("Completed"))
    {
        // files names, "photo 1.jpg" to "photo <files>.jpg"; seven unless the caller asks
        // otherwise.
        QStringList names;
        for (int i = 1; i <= files; ++i)
            names << QStringLiteral("photo %1.jpg").arg(i);
        // Resized before showing, so the dialog opens over a window of that size.
        window.resize(size);
        window.show();
        // Returns nullptr when the window never gets exposed; callers QVERIFY the result.
        if (!QTest::qWaitForWindowExposed(&window))
            return nullptr;
        // open places the dialog over window, so its room follows the window.
        return TransactionDetailsDialog::open(&window, viewOf({{"id", "seven"}, {"status", status}, {"display_info", "To: Laptop"},
                                                               {"content_lines", names}, {"files", QStringLiteral("%1 files").arg(files)}, {"size", "3.2 MB"}}));
    }

    void detailsDialogTakesTheWindowsHeight()
    {
        QWidget window;
        auto *dialog = openSevenFiles(window, QSize(1280, 800));
        QVERIFY(dialog);
        // The cards scroll inside this area.
        auto *scroll = dialog->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // Counts content lines that lie wholly inside the viewport; a line cut at an edge does not
        // count.
        const auto shownLines = [&] {
            int shown = 0;
            for (QWidget *line : dialog->findChildren<QWidget *>("contentLine")) {
                const QRect inViewport(line->mapTo(scroll->viewport(), QPoint(0, 0)), line->size());
                shown += scroll->viewport()->rect().contains(inViewport) ? 1 : 0;
            }
            return shown;
        };
        // 800 high: the window less the margins (700 at most).
        QTRY_VERIFY2(dialog->height() >= 690, qPrintable(QString::number(dialog->height())));
        // 700 px is the most the dialog takes.
        QVERIFY(dialog->height() <= 700);
        QTRY_VERIFY2(shownLines() >= 3, qPrintable(QString::number(shownLines())));
        // What arrives after the dialog is shown (the origin, the stored
        // files) builds the cards again: the dialog keeps its height.
        auto *state = dialog->findChild<TransactionDetailsDialogState *>();
        QVERIFY(state);
        // changed makes the dialog build its cards again, as a late answer would.
        emit state->changed();
        // Gives the rebuild a moment before the height is polled.
        QTest::qWait(50);
        QTRY_VERIFY2(dialog->height() >= 690, qPrintable(QString::number(dialog->height())));
        QTRY_VERIFY2(shownLines() >= 3, qPrintable(QString::number(shownLines())));
        // A lower window: the dialog shrinks with it and stays inside.
        window.resize(1280, 560);
        // A 560 px window leaves the dialog between 400 px and 560 - 96 = 464 px.
        QTRY_VERIFY2(dialog->height() <= 560 - 96 && dialog->height() >= 400, qPrintable(QString::number(dialog->height())));
        // The dialog's rectangle, mapped into the window, lies inside the window.
        QVERIFY(dialog->window()->rect().contains(QRect(dialog->mapTo(&window, QPoint(0, 0)), dialog->size())));
        // A taller one: it grows again, up to its whole content; every file shows.
        window.resize(1280, 1000);
        QTRY_VERIFY2(dialog->height() >= 690, qPrintable(QString::number(dialog->height())));
        // At 1000 px all seven files show whole.
        QTRY_COMPARE(shownLines(), 7);
        velmora::dialogs::ModalDialog::of(dialog)->close();
    }

    // In the mobile form the dialog takes what a tall window offers: at
    // 700 x 900 every card is whole, the last one (the expiry) included; it
    // stopped at 600 and cut that card in half. The same when the dialog was
    // opened in a wide window that then shrinks to 700 x 900 (it kept the
    // wide form's height), and with eight files and the failure line of a
    // declined transfer (the expiry card was cut).
    void detailsDialogTakesATallNarrowWindowsHeight_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QSize>("openedAt");
        QTest::newRow("seven files, opened at 700 x 900") << 7 << "Completed" << QSize(700, 900);
        QTest::newRow("eight files, declined, opened at 700 x 900") << 8 << "Declined" << QSize(700, 900);
        QTest::newRow("seven files, opened at 1280 x 800") << 7 << "Completed" << QSize(1280, 800);
        QTest::newRow("eight files, declined, opened at 1280 x 800") << 8 << "Declined" << QSize(1280, 800);
    }

    void detailsDialogTakesATallNarrowWindowsHeight()
    {
        QFETCH(int, files);
        QFETCH(QString, status);
        QFETCH(QSize, openedAt);
        QWidget window;
        auto *dialog = openSevenFiles(window, openedAt, files, status);
        QVERIFY(dialog);
        // Lets the dialog settle at the size it opened at before the window changes.
        QCoreApplication::processEvents();
        // Every case ends at 700 x 900, whether it opened there or wider.
        window.resize(700, 900);
        auto *scroll = dialog->findChild<QScrollArea *>();
        QVERIFY(scroll);
        // The cards are built again as answers arrive: the expiry card is
        // looked up each time.
        const auto expiryCard = [&]() -> QWidget * {
            // The expiry card is the widget whose "role" property is "expiry".
            for (QWidget *w : scroll->widget()->findChildren<QWidget *>())
                if (w->property("role").toString() == QLatin1String("expiry"))
                    return w;
            return nullptr;
        };
        // The card's bottom in viewport coordinates, or -1 without a card, for the failure
        // message.
        const auto cardEnd = [&] {
            QWidget *card = expiryCard();
            return card ? card->mapTo(scroll->viewport(), QPoint(0, card->height())).y() : -1;
        };
        // True only when the card exists and lies wholly inside the viewport.
        const auto wholeInView = [&] {
            QWidget *card = expiryCard();
            return card && scroll->viewport()->rect().contains(QRect(card->mapTo(scroll->viewport(), QPoint(0, 0)), card->size()));
        };
        QTRY_VERIFY2(wholeInView(), qPrintable(QStringLiteral("dialog %1 high, card ends at %2 of %3")
                                                   .arg(dialog->height()).arg(cardEnd()).arg(scroll->viewport()->height())));
        // The whole dialog stays inside the window.
        QVERIFY(window.rect().contains(QRect(dialog->mapTo(&window, QPoint(0, 0)), dialog->size())));
        // Every file line shows, and the dialog takes the mobile form's width.
        for (QWidget *line : dialog->findChildren<QWidget *>("contentLine"))
            QVERIFY(scroll->viewport()->rect().contains(QRect(line->mapTo(scroll->viewport(), QPoint(0, 0)), line->size())));
        // contentRoom is the room ModalDialog leaves for a dialog in that window.
        QTRY_COMPARE(dialog->width(), velmora::dialogs::ModalDialog::contentRoom(&window).width());
        velmora::dialogs::ModalDialog::of(dialog)->close();
    }

    // ------------------------------------------------------------ details dialog

    void expiryTexts_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("at");
        // "Now" is 2025-03-05 12:00 local time in each zone.
        QTest::newRow("30 minutes") << "UTC" << QVariantMap{{"expires_at", "2025-03-05T12:30:00Z"}} << "Expiring soon" << "Mar 05, 2025 12:30";
        // 90 minutes reads "1 hour left", whole hours counted down.
        QTest::newRow("90 minutes") << "UTC" << QVariantMap{{"expires_at", "2025-03-05T13:30:00Z"}} << "1 hour left" << "Mar 05, 2025 13:30";
        QTest::newRow("25 hours") << "UTC" << QVariantMap{{"expires_at", "2025-03-06T13:00:00Z"}} << "1 day left" << "Mar 06, 2025 13:00";
        // 47 h 59 min still reads "1 day left", whole days counted down.
        QTest::newRow("47 h 59 min") << "UTC" << QVariantMap{{"expires_at", "2025-03-07T11:59:00Z"}} << "1 day left" << "Mar 07, 2025 11:59";
        // One second past the expiry reads "Expired", and the time drops its seconds.
        QTest::newRow("a second ago") << "UTC" << QVariantMap{{"expires_at", "2025-03-05T11:59:59Z"}} << "Expired" << "Mar 05, 2025 11:59";
        // The exact expiry moment still counts as "Expiring soon".
        QTest::newRow("now exactly") << "UTC" << QVariantMap{{"expires_at", "2025-03-05T12:00:00Z"}} << "Expiring soon" << "Mar 05, 2025 12:00";
        // An Expired status reads "Expired" even with a month left.
        QTest::newRow("status expired") << "UTC" << QVariantMap{{"status", "Expired"}, {"expires_at", "2025-04-05T12:00:00Z"}} << "Expired" << "Apr 05, 2025 12:00";
        // 10:00 UTC is 15:30 in that zone, 3.5 hours after 12:00, so "3 hours left".
        QTest::newRow("expiry in local time") << "Asia/Kolkata" << QVariantMap{{"expires_at", "2025-03-05T10:00:00Z"}} << "3 hours left" << "Mar 05, 2025 15:30";
        // Without an expiry: created_at plus the 3 days, in local time too.
        QTest::newRow("from created_at, zoned") << "America/New_York" << QVariantMap{{"created_at", "2025-03-05T10:00:00+00:00"}} << "2 days left" << "Mar 08, 2025 05:00";
        // A created_at without an offset is read as local time; plus 3 days it is 2025-03-08
        // 11:59:30, 30 seconds short of 3 days, so "2 days left".
        QTest::newRow("from a local click time") << "Asia/Kolkata" << QVariantMap{{"created_at", "2025-03-05T11:59:30"}} << "2 days left" << "Mar 08, 2025 11:59";
        // No time at all: now plus exactly 3 days.
        QTest::newRow("no time at all") << "UTC" << QVariantMap{} << "3 days left" << "Mar 08, 2025 12:00";
    }

    void expiryTexts()
    {
        QFETCH(QString, zone);
        QFETCH(QVariantMap, fields);
        QFETCH(QString, state);
        QFETCH(QString, at);
        // The previous TZ is kept to be put back at the end.
        const QByteArray before = qgetenv("TZ");
        qputenv("TZ", zone.toUtf8());
        // tzset makes the C library read the new TZ, so local-time conversions follow the case's
        // zone.
        tzset();
        // The clock is a local 2025-03-05 12:00, read in the zone just set.
        TransactionDetailsDialogState::setNow([] { return QDateTime(QDate(2025, 3, 5), QTime(12, 0)); });
        // The dialog works out the expiry texts when it is built.
        TransactionDetailsDialog dialog(viewOf(fields));
        QCOMPARE(dialog.findChild<QLabel *>("expiryState")->text(), state);
        QVERIFY(dialog.findChild<QLabel *>("expiryAt")->text().contains(at));
        // An empty function clears the fixed clock.
        TransactionDetailsDialogState::setNow({});
        qputenv("TZ", before);
        // tzset again so the restored TZ takes effect.
        tzset();
    }

    // The remaining time in the chosen language's plural forms.
    void expiryCountsInOtherLanguages()
    {
        auto &l10n = velmora::l10n::Localization::instance();
        // Fixed clock at a local 2025-03-05 12:00, as in expiryTexts.
        TransactionDetailsDialogState::setNow([] { return QDateTime(QDate(2025, 3, 5), QTime(12, 0)); });
        // This local array named rows hides the rows() helper inside the function.
        const struct {
            const char *language;
            const char *expires;
            const char *shown;
        } rows[] = {
            {"ru", "2025-03-07T13:00:00", "Осталось 2 дня"},
            {"ru", "2025-03-10T13:00:00", "Осталось 5 дней"},
            {"pl", "2025-03-07T13:00:00", "Zostały 2 dni"},
            {"fr", "2025-03-06T13:00:00", "1 jour restant"},
            {"en", "2025-03-05T15:30:00", "3 hours left"},
        };
        for (const auto &row : rows) {
            // setLocale reports whether the language could be set; a false fails the test.
            QVERIFY(l10n.setLocale(QString::fromLatin1(row.language)));
            // The local time is turned into a UTC ISO string, the form the dialog reads.
            const QString expires = QDateTime::fromString(QString::fromLatin1(row.expires), Qt::ISODate).toUTC().toString(Qt::ISODate);
            TransactionDetailsDialog dialog(viewOf({{"expires_at", expires}}));
            QCOMPARE(dialog.findChild<QLabel *>("expiryState")->text(), QString::fromUtf8(row.shown));
        }
        // English is restored for the tests that follow.
        QVERIFY(l10n.setLocale(QStringLiteral("en")));
        TransactionDetailsDialogState::setNow({});
    }

    // A long name, file name or id is cut with an ellipsis on one line and the
    // dialog keeps a 700 px window's width (the id was cut off at the edge).
    void longNamesAndTheIdAreCutAt700()
    {
        // 150 repeated characters between a recognisable start and end, so a middle cut can be
        // told from a cut at either end.
        const QString id = QStringLiteral("5a1c9e0b-") + QStringLiteral("7").repeated(150) + QStringLiteral("-end9");
        const QString sender = QStringLiteral("W").repeated(9) + QStringLiteral("o").repeated(150);
        const QString file = QStringLiteral("report-") + QStringLiteral("x").repeated(150) + QStringLiteral(".pdf");
        // The dialog sits in a 700 x 900 host's layout rather than opening as a modal.
        QWidget host;
        host.resize(700, 900);
        auto *layout = new QVBoxLayout(&host);
        auto *dialog = new TransactionDetailsDialog(viewOf({{"id", id}, {"display_info", "From: " + sender}, {"content_lines", QStringList{file}}}), &host);
        layout->addWidget(dialog);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        // The host's minimum width must not grow past 700 px because of the long texts.
        QVERIFY2(host.minimumSizeHint().width() <= 700, qPrintable(QString::number(host.minimumSizeHint().width())));
        QVERIFY(dialog->width() <= 700);
        auto *shownId = dialog->findChild<velmora::ui::ElidedLabel *>("detailsId");
        QVERIFY(shownId);
        // text keeps the whole id; shownText is what fits.
        QCOMPARE(shownId->text(), id);
        // QTRY because eliding happens once the label has its width.
        QTRY_VERIFY(shownId->isElided());
        // The id keeps its start and its end, cut in the middle.
        QVERIFY(shownId->shownText().startsWith(QStringLiteral("5a1c9e0b-")));
        QVERIFY(shownId->shownText().endsWith(QStringLiteral("-end9")));
        auto *from = dialog->findChild<velmora::ui::ElidedLabel *>("detailsFrom");
        QVERIFY(from && from->isElided());
        auto *name = dialog->findChild<velmora::ui::ElidedLabel *>("contentText");
        QVERIFY(name && name->isElided());
        // The file name keeps its ".pdf" end.
        QVERIFY(name->shownText().endsWith(QStringLiteral(".pdf")));
    }

    void kindAndEnds_data()
    {
        QTest::addColumn<QVariantMap>("fields");
        QTest::addColumn<bool>("device");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // Expected ends are the translated texts of the same keys the dialog uses.
        const QString me = velmora::l10n::t("transaction_details.this_device");
        const QString unknown = velmora::l10n::t("transaction_details.unknown_source");
        // The history is the account's: a row reads "To: ..." on every
        // computer, and "This device" is the from end only where it was sent.
        QTest::newRow("to two devices, sent here") << QVariantMap{{"id", "t-here"}, {"display_info", "To: Laptop, Phone"}, {"target_count", 2}} << true << me
                                                   << "Laptop, Phone";
        QTest::newRow("to this computer, sent from birch") << QVariantMap{{"id", "t-birch"}, {"display_info", "To: Laptop"}} << true << isolatedName("birch-desktop")
                                                           << "Laptop";
        QTest::newRow("sent from a device gone since") << QVariantMap{{"id", "t-gone"}, {"display_info", "To: Laptop"}} << true << unknown << "Laptop";
        QTest::newRow("origin not readable") << QVariantMap{{"id", "t-none"}, {"display_info", "To: Laptop"}} << true << unknown << "Laptop";
        QTest::newRow("from a first name") << QVariantMap{{"display_info", "From: Ana"}} << true << isolatedName("Ana") << me;
        QTest::newRow("from a friend") << QVariantMap{{"display_info", "From: DORVIKA"}} << false << isolatedName("DORVIKA") << me;
        QTest::newRow("friend by quenna") << QVariantMap{{"display_info", "From: xQuennax"}} << false << isolatedName("xQuennax") << me;
        QTest::newRow("sent to: inside") << QVariantMap{{"id", "t-here"}, {"display_info", "Sent to: Phone"}, {"target_device_name", "Phone"}} << true << me
                                         << "Phone";
        // With nothing known, neither end can be named.
        QTest::newRow("nothing known") << QVariantMap{} << false << unknown << velmora::l10n::t("transaction_details.unknown_destination");
    }

    void kindAndEnds()
    {
        QFETCH(QVariantMap, fields);
        QFETCH(bool, device);
        QFETCH(QString, from);
        QFETCH(QString, to);
        // Stands in for reading where a transfer was sent from, keyed by the entry's id: here,
        // another device by name, a device without a name, or nothing readable.
        TransactionDetailsDialogState::setOriginLookup([](QString id) -> QCoro::Task<std::optional<TransferService::TransferOrigin>> {
            if (id == QLatin1String("t-here"))
                co_return TransferService::TransferOrigin{true, QString()};
            if (id == QLatin1String("t-birch"))
                co_return TransferService::TransferOrigin{false, QStringLiteral("birch-desktop")};
            if (id == QLatin1String("t-gone"))
                co_return TransferService::TransferOrigin{false, QString()};
            // An origin that cannot be read also reads "Unknown source".
            co_return std::nullopt;
        });
        TransactionDetailsDialog dialog(viewOf(fields));
        // Kind is decided from the entry's fields; no lookup is needed for it.
        QCOMPARE(dialog.state().kind() == TransactionDetailsDialogState::Kind::Device, device);
        // The from end waits for the lookup coroutine's answer.
        QTRY_COMPARE(dialog.state().fromTo().from, from);
        // The shown label ends with the from text after its prefix.
        QTRY_VERIFY(dialog.findChild<QLabel *>("detailsFrom")->text().endsWith(from));
        // The lookup is cleared once the answer has arrived; the to end needs none.
        TransactionDetailsDialogState::setOriginLookup({});
        QCOMPARE(dialog.state().fromTo().to, to);
        // A recipients label only when there is more than one target.
        QCOMPARE(dialog.findChild<QLabel *>("detailsRecipients") != nullptr, fields.value("target_count").toInt() > 1);
    }

    // The from end read once the dialog opened ("This device", "Unknown
    // source") is in the language chosen afterwards, as the dialog opened
    // in that language shows it.
    void readOriginFollowsTheLanguage_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("key");
        QTest::newRow("sent here") << "t-here" << "transaction_details.this_device";
        QTest::newRow("device gone") << "t-gone" << "transaction_details.unknown_source";
        QTest::newRow("not readable") << "t-none" << "transaction_details.unknown_source";
    }

    void readOriginFollowsTheLanguage()
    {
        QFETCH(QString, id);
        QFETCH(QString, key);
        using velmora::test_support::applyLook;
        // Light English and the default lookup come back however the test ends.
        auto restore = qScopeGuard([] {
            applyLook(false, QStringLiteral("en"));
            TransactionDetailsDialogState::setOriginLookup({});
        });
        TransactionDetailsDialogState::setOriginLookup([](QString id) -> QCoro::Task<std::optional<TransferService::TransferOrigin>> {
            if (id == QLatin1String("t-here"))
                co_return TransferService::TransferOrigin{true, QString()};
            if (id == QLatin1String("t-gone"))
                co_return TransferService::TransferOrigin{false, QString()};
            co_return std::nullopt;
        });
        applyLook(false, QStringLiteral("en"));
        TransactionDetailsDialog dialog(viewOf({{"id", id}, {"display_info", "To: Laptop"}}));
        // "…" is the from end while the origin is read; the test waits until the answer is in.
        QTRY_VERIFY(dialog.state().fromTo().from != QStringLiteral("\u2026"));
        // The language changes after the origin was read.
        applyLook(false, QStringLiteral("de"));
        // The German text of the same key.
        const QString german = velmora::l10n::Localization::instance().translate(key);
        // The stored answer is shown in the new language, not as the English text read earlier.
        QCOMPARE(dialog.state().fromTo().from, german);
        QVERIFY(dialog.findChild<QLabel *>("detailsFrom")->text().endsWith(german));
    }

    void textContent_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<bool>("text");
        // An upper-case extension still marks a file.
        QTest::newRow("image") << "photo.JPG" << false;
        // A dot followed by digits counts as an extension here.
        QTest::newRow("extension") << "release 1.2" << false;
        QTest::newRow("short") << "abc" << true;
        QTest::newRow("no dot") << "README" << true;
        // A web address without an extension is not text.
        QTest::newRow("web address without extension") << "https://example.org/path/page" << false;
        // A sentence with a dot between digits stays text.
        QTest::newRow("sentence") << "Meeting at 5.30 pm" << true;
        // A count such as "1 file" is text.
        QTest::newRow("placeholder") << "1 file" << true;
        QTest::newRow("notes") << "notes.txt" << false;
    }

    void textContent()
    {
        QFETCH(QString, item);
        QFETCH(bool, text);
        // isTextContent is static and checked on single strings.
        QCOMPARE(TransactionDetailsDialogState::isTextContent(item), text);
    }

    // The status chip of the details dialog: colour, icon, label and note.
    void detailsStatusLook_data()
    {
        QTest::addColumn<QString>("status");
        // Hues are checked by range, not exact values, so a theme can tune its shades.
        QTest::addColumn<QString>("look");   // green, orange, red or neutral
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("note");
        QTest::newRow("Completed") << "Completed" << "green" << "check_circle" << "dashboard.completed" << "";
        QTest::newRow("Pending") << "Pending" << "orange" << "schedule" << "dashboard.pending" << "";
        QTest::newRow("Declined") << "Declined" << "red" << "cancel" << "dashboard.declined" << "transaction_details.transfer_failed";
        QTest::newRow("Expired") << "Expired" << "red" << "schedule" << "dashboard.expired" << "transaction_details.transfer_expired";
        QTest::newRow("Delivered") << "Delivered" << "neutral" << "help" << "dashboard.delivered" << "";
        // Status matching is case-sensitive: lower-case "completed" gets the neutral look and the
        // help icon, yet still the Completed label.
        QTest::newRow("completed in lower case") << "completed" << "neutral" << "help" << "dashboard.completed" << "";
        // No status reads Unknown with the neutral look.
        QTest::newRow("no status") << "" << "neutral" << "help" << "dashboard.unknown" << "";
    }

    void detailsStatusLook()
    {
        QFETCH(QString, status);
        QFETCH(QString, look);
        QFETCH(QString, icon);
        QFETCH(QString, label);
        QFETCH(QString, note);
        QVariantMap fields{{"id", "t1"}, {"display_info", "To: Laptop"}};
        // An empty status is left out of the fields, so the entry keeps its default status.
        if (!status.isEmpty())
            fields.insert("status", status);
        TransactionDetailsDialog dialog(viewOf(fields));
        auto *chip = dialog.findChild<QLabel *>("detailsStatus");
        QVERIFY(chip);
        // The label is the translation of the case's key.
        QCOMPARE(chip->text(), velmora::l10n::t(label.toUtf8().constData()));
        // The icon is a glyph of the icon font, in the status colour.
        auto *glyph = dialog.findChild<velmora::app::MaterialIcon *>("detailsStatusIcon");
        QVERIFY(glyph);
        QCOMPARE(glyph->name(), icon);
        const QColor colour = chip->property("statusColor").value<QColor>();
        // The icon uses the same colour as the chip.
        QCOMPARE(glyph->effectiveColor(), colour);
        // As text on the card (white in the light theme) it reads.
        QVERIFY2(velmora::ui::contrastRatio(colour, Qt::white) >= velmora::ui::kTextContrast, qPrintable(colour.name()));
        if (look == QLatin1String("neutral")) {
            // The neutral look is the theme's muted text colour.
            QCOMPARE(colour, velmora::ui::Style::instance().color(velmora::ui::ColorRole::OnSurfaceVariant));
        } else {
            const int hue = colour.hslHue();
            // HSL hue ranges: green 90–150, orange 20–45, red at or below 10 or at or above 340,
            // wrapping round 0.
            const bool right = look == QLatin1String("green") ? hue >= 90 && hue <= 150
                             : look == QLatin1String("orange") ? hue >= 20 && hue <= 45
                                                                : hue <= 10 || hue >= 340;
            QVERIFY2(right, qPrintable(QStringLiteral("%1 has the hue %2").arg(colour.name()).arg(hue)));
        }
        auto *noteLabel = dialog.findChild<QLabel *>("detailsNote");
        // A note only for the statuses whose case names one.
        QCOMPARE(noteLabel != nullptr, !note.isEmpty());
        if (noteLabel)
            QVERIFY(noteLabel->text().endsWith(velmora::l10n::t(note.toUtf8().constData())));
    }

    // The header card says what kind of transfer it is: a text transfer is
    // not called a file transfer.
    void subtitleNamesTheKind()
    {
        // A text transfer.
        TransactionDetailsDialog text(viewOf({{"is_text", true}, {"text_payload", "hi"}, {"display_info", "From: Ana"}}));
        QCOMPARE(text.findChild<QLabel *>("detailsSubtitle")->text(), velmora::l10n::t("client_custom.transaction_details.text_transfer"));
        // A file transfer.
        TransactionDetailsDialog file(viewOf({{"is_text", false}, {"content_lines", QStringList{"a.pdf"}}, {"display_info", "From: Ana"}}));
        QCOMPARE(file.findChild<QLabel *>("detailsSubtitle")->text(), velmora::l10n::t("transaction_details.file_transfer"));
    }

    // Files stored without an extension are files: each line offers its
    // download, download all takes them, and the message is shown. Items
    // without a key keep the name rule.
    void storedFilesWithoutExtensionAreFiles()
    {
        TransferRecord stored;
        stored.id = QStringLiteral("t-readme");
        // Three comma-separated storage keys, one per stored name.
        stored.r2_key = QStringLiteral("uploads/u/1/README,uploads/u/1/LICENSE,uploads/u/1/Makefile");
        stored.file_name = QStringLiteral("README | LICENSE | Makefile");
        int reads = 0;
        // The lookup copies stored as it is now; changes to stored below do not reach it.
        TransactionDetailsDialogState::setRecordLookup([stored, &reads](QString id) -> QCoro::Task<std::optional<TransferRecord>> {
            ++reads;
            if (id == stored.id)
                co_return stored;
            // Any other id has no stored record.
            co_return std::nullopt;
        });
        const QStringList names{"README", "LICENSE", "Makefile"};
        TransactionDetailsDialog dialog(viewOf({{"id", "t-readme"}, {"content_lines", names}, {"text_payload", "See attached"}}));
        // QTRY because the stored record arrives from a coroutine and the lines are rebuilt then:
        // one text line and three file lines.
        QTRY_COMPARE(dialog.findChildren<QWidget *>("contentLine").size(), 4);
        const QList<QWidget *> lines = dialog.findChildren<QWidget *>("contentLine");
        // The message comes first as a text line.
        QCOMPARE(lines[0]->property("kind").toString(), QStringLiteral("text"));
        QCOMPARE(lines[0]->findChild<QLabel *>("contentText")->text(), QStringLiteral("See attached"));
        for (int i = 1; i < 4; ++i) {
            QCOMPARE(lines[i]->property("kind").toString(), QStringLiteral("file"));
            // Each stored name gets a download control whose tooltip names it.
            QCOMPARE(lines[i]->findChild<QToolButton *>("contentControl")->toolTip(),
                     velmora::ui::plainToolTip(QStringLiteral("Download ") + names[i - 1]));
        }
        QVERIFY(dialog.findChild<QPushButton *>("downloadAll"));
        QStringList fetched;
        // The files download-all would fetch, by name.
        for (const ContentItem &item : dialog.state().fileItems())
            fetched.append(item.text);
        QCOMPARE(fetched, names);

        // A stored transfer that keys only some names: the others keep the
        // name rule; a text transfer is not looked up at all.
        stored.r2_key = QStringLiteral("uploads/u/1/a.pdf,uploads/u/1/LICENSE");
        stored.file_name = QStringLiteral("a.pdf | LICENSE");
        // A new lookup copy answering with the changed record for any id.
        TransactionDetailsDialogState::setRecordLookup([stored](QString) -> QCoro::Task<std::optional<TransferRecord>> { co_return stored; });
        TransactionDetailsDialog partly(viewOf({{"id", "t-2"}, {"content_lines", QStringList{"a.pdf", "LICENSE", "NOTES"}}}));
        // NOTES has no key and no dot, so the name rule keeps it as text: two files.
        QTRY_COMPARE(partly.state().fileItems().size(), 2);
        reads = 0;
        TransactionDetailsDialogState::setRecordLookup([&reads](QString) -> QCoro::Task<std::optional<TransferRecord>> {
            ++reads;
            co_return std::nullopt;
        });
        // A text transfer; its lookup must not be called.
        TransactionDetailsDialog text(viewOf({{"id", "t-3"}, {"is_text", true}, {"content_lines", QStringList{"README"}}, {"text_payload", "README"}}));
        // Gives a lookup any chance to run before counting.
        QCoreApplication::processEvents();
        QCOMPARE(reads, 0);
        // One text line for the text.
        QCOMPARE(text.findChildren<QWidget *>("contentLine").size(), 1);
        QCOMPARE(text.findChildren<QWidget *>("contentLine")[0]->property("kind").toString(), QStringLiteral("text"));
        // The default lookup is restored.
        TransactionDetailsDialogState::setRecordLookup({});
    }

    // The entry of a clicked file notification carries no size: the details
    // show the size on the transfer's row ("…" while it is read), and "0 B"
    // only when the row cannot be read. An entry with a size keeps it.
    void sizeOfAClickedNotificationComesFromTheTransfer()
    {
        TransferRecord stored;
        stored.id = QStringLiteral("t-clicked");
        stored.r2_key = QStringLiteral("uploads/u/1/a.pdf,uploads/u/1/b.pdf");
        stored.file_name = QStringLiteral("a.pdf | b.pdf");
        // 3 MiB, shown below as "3.00 MB".
        stored.file_size = 3 * 1024 * 1024;
        int answered = 0;
        TransactionDetailsDialogState::setRecordLookup([stored, &answered](QString id) -> QCoro::Task<std::optional<TransferRecord>> {
            // The delay ensures the dialog is built and shows its placeholder before the answer
            // comes.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));   // answered on a later turn of the loop
            // Counts answers so the test can tell when a lookup finished.
            ++answered;
            if (id == stored.id)
                co_return stored;
            co_return std::nullopt;
        });
        const auto sizeShown = [](TransactionDetailsDialog &dialog) { return dialog.findChild<QLabel *>("detailsSize")->text(); };
        const QVariantMap clicked{{"id", "t-clicked"}, {"status", "Completed"}, {"type", "File Transfer"}, {"display_info", "From: Ana"},
                                  {"kind", "file"}, {"file_name", "a.pdf | b.pdf"}, {"content_lines", QStringList{"a.pdf", "b.pdf"}}};
        TransactionDetailsDialog dialog(viewOf(clicked));
        // Right after construction the size reads "…" while the record is read.
        QCOMPARE(sizeShown(dialog), QStringLiteral("\u2026"));
        // Then the record's 3 MiB.
        QTRY_COMPARE(sizeShown(dialog), QStringLiteral("3.00 MB"));

        QVariantMap gone = clicked;
        gone["id"] = "t-gone";
        TransactionDetailsDialog unreadable(viewOf(gone));
        // No record for this id: the size reads "0 B".
        QTRY_COMPARE(sizeShown(unreadable), QStringLiteral("0 B"));

        QVariantMap sized = clicked;
        sized["size"] = "12.5 KB";
        // The count before the sized dialog starts its own lookup.
        const int before = answered;
        TransactionDetailsDialog own(viewOf(sized));
        // A size already in the entry is shown at once.
        QCOMPARE(sizeShown(own), QStringLiteral("12.5 KB"));
        // The lookup still runs and answers for this dialog.
        QTRY_COMPARE(answered, before + 1);
        // Its answer does not replace the entry's own size.
        QCOMPARE(sizeShown(own), QStringLiteral("12.5 KB"));
        TransactionDetailsDialogState::setRecordLookup({});
    }

    // A theme or language switch while the page is shown leaves it exactly as
    // the same page built afresh in the new theme and language: the Expired,
    // Declined and Completed rows, the pager and the row outlines included
    // (they kept the light theme's colours until the page changed), and the
    // search typed and the page chosen stay.
    void switchedPageLooksAsBuilt_data()
    {
        QTest::addColumn<bool>("darkFirst");
        QTest::newRow("light, English -> dark, German") << false;
        QTest::newRow("dark, German -> light, English") << true;
    }

    void switchedPageLooksAsBuilt()
    {
        QFETCH(bool, darkFirst);
        using velmora::test_support::applyLook;
        auto restore = qScopeGuard([] { applyLook(false, QStringLiteral("en")); });
        FakeHistory history;
        history.all = rows(120);
        // On the second page, which the user went to.
        history.all[50].status = "Expired";
        // An expiry already past.
        history.all[50].expires_at = "2025-01-01T00:00:00Z";
        history.all[51].status = "Declined";
        history.all[52].status = "Completed";
        // Shows the page, goes to its second page and waits for the state.
        const auto build = [&history](TransactionsScreen &screen) {
            showLoaded(screen, history);
            screen.state().nextPage();
            settle(screen.state());
        };

        // The first look of the pair; the other is applied after the build.
        applyLook(darkFirst, darkFirst ? QStringLiteral("de") : QStringLiteral("en"));
        TransactionsScreen switched(nullptr, false);
        build(switched);
        // The shown texts before the switch, joined into one string.
        const QString before = velmora::test_support::shownTexts(&switched).join(QLatin1Char('\n'));
        applyLook(!darkFirst, darkFirst ? QStringLiteral("en") : QStringLiteral("de"));
        // The texts must change, so the switch reached the page.
        QVERIFY(velmora::test_support::shownTexts(&switched).join(QLatin1Char('\n')) != before);

        // Built in the new look with the same history and page.
        TransactionsScreen fresh(nullptr, false);
        build(fresh);
        QString why;
        QVERIFY2(velmora::test_support::sameLook(&switched, &fresh, &why), qPrintable(why));
    }

    void contentsCard()
    {
        // Case B: the message line, then two file lines; two files to fetch.
        TransactionDetailsDialog mixed(viewOf({{"content_lines", QStringList{"a.pdf", "b.pdf"}}, {"text_payload", "See attached"}}));
        QList<QWidget *> lines = mixed.findChildren<QWidget *>("contentLine");
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0]->property("kind").toString(), QStringLiteral("text"));
        // The first file line's download tooltip names a.pdf.
        QCOMPARE(lines[1]->findChild<QToolButton *>("contentControl")->toolTip(), velmora::ui::plainToolTip(QStringLiteral("Download a.pdf")));
        QVERIFY(mixed.findChild<QPushButton *>("downloadAll"));
        // Each control is drawn: an icon, and no character its font lacks.
        for (QWidget *line : lines) {
            auto *control = line->findChild<QToolButton *>("contentControl");
            // Each line's control shows an icon.
            QVERIFY(!control->icon().isNull());
            const QFontMetrics metrics(control->font());
            // Every character of the control's text must exist in the control's font, so nothing
            // is drawn as a missing-glyph box.
            for (const char32_t ch : control->text().toUcs4())
                QVERIFY2(metrics.inFontUcs4(ch), qPrintable(QStringLiteral("U+%1 is not in the font").arg(uint(ch), 4, 16, QLatin1Char('0'))));
        }

        // Case A: a text item among them hides the message.
        TransactionDetailsDialog withReadme(viewOf({{"content_lines", QStringList{"a.pdf", "b.pdf", "README"}}, {"text_payload", "See attached"}}));
        QCOMPARE(withReadme.findChildren<QWidget *>("contentLine").size(), 3);
        QCOMPARE(withReadme.state().fileItems().size(), 2);

        // Twenty-five items: ten, and the link to the rest.
        QStringList many;
        for (int i = 0; i < 25; ++i)
            many.append(QStringLiteral("f%1.bin").arg(i));
        TransactionDetailsDialog big(viewOf({{"content_lines", many}}));
        // Twenty-five items show ten lines first.
        QCOMPARE(big.findChildren<QWidget *>("contentLine").size(), 10);
        // The moreItems button shows the rest.
        big.findChild<QPushButton *>("moreItems")->click();
        // QTRY because the rest are added on a later turn.
        QTRY_COMPARE(big.findChildren<QWidget *>("contentLine").size(), 25);
        // The button goes once every item shows.
        QVERIFY(!big.findChild<QPushButton *>("moreItems"));

        // Nothing at all.
        TransactionDetailsDialog empty(viewOf({{"content_lines", QStringList{" "}}, {"file_name", "a.pdf | b.pdf"}}));
        // The card says there is nothing to show.
        QVERIFY(empty.findChild<QLabel *>("noContent"));
        // With nothing to fetch there is no download-all button.
        QVERIFY(!empty.findChild<QPushButton *>("downloadAll"));
    }
};

// QTEST_MAIN creates the application object the widgets need, runs every private slot of
// TestHistoryPage in order and returns the result.
QTEST_MAIN(TestHistoryPage)
#include "tst_history_page.moc"
