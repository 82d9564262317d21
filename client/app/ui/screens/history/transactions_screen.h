#pragma once

#include "app/ui/screens/history/transactions_screen_state.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QHBoxLayout;
class QGridLayout;

namespace velmora::ui {
class ProgressIndicator;
}

namespace velmora::app {

class MaterialIcon;

// The history page (dashboard page 0): the transfer-activity card and the
// list card with its search field, reload and filter controls, the chips of
// the active filters, one row per transfer and the pager. A tapped row opens
// the transfer details dialog.
class TransactionsScreen : public QWidget {
    Q_OBJECT
public:
    // Starts its first load at once unless told not to (tests set the
    // state's loader first, then call start()).
    explicit TransactionsScreen(QWidget *parent = nullptr, bool startNow = true);

    TransactionsScreenState &state() { return *m_state; }
    void start();

    // Dashboard hooks: load anew (the history cache emptied), and open the
    // details of one transfer by its id.
    void reload() { m_state->reload(); }
    void openTransaction(const QString &transferId);

    // Opens the filter dialog; answers once it closed.
    void showFilterDialog();
    void showTransactionDetailsDialog(const TransactionView &row);

    // The numbered page buttons for page c of t: 0 stands for "…".
    static QList<int> pageButtons(int current, int total);

    // Status colour of a row's badge in the current theme.
    static QColor statusColor(const QString &status, bool dark);

    // An Expired row is drawn at this opacity over the list card.
    static constexpr double kExpiredRowOpacity = 0.6;
    // The expiry notice's text and clock in the current theme: the error
    // colour, deepened (or lightened) until it reads on its red tint as one
    // sees both through the dimmed row.
    static QColor expiredNoticeColor();
    // Text of `color` on `tint` inside an Expired row, both laid on the
    // row's card: the colour, deepened (or lightened) until it reads as one
    // sees both through the dimming over the list card.
    static QColor dimmedRowText(const QColor &color, const QColor &tint);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Sets every theme colour and translated text of the page, then redraws
    // its rows, chips and pager: at construction and after each switch of
    // theme or language (ui::followLook).
    void applyLook();
    void redraw();
    // Where the reader is in the page: the first row in view (its transfer
    // id and its distance from the view's top) and the scroll value. None at
    // the very top, where the page stays at its top.
    struct ReadingPlace {
        QString rowId;
        int rowTop = 0;
        int scrollValue = 0;
    };
    std::optional<ReadingPlace> readingPlace() const;
    // Scrolls so that the place's row stands where it stood (the page laid
    // out at once first); the scroll value when that row is gone.
    void keepReadingPlace(const ReadingPlace &place);
    void arrangeHeader();
    QWidget *buildTransactionItem(const TransactionView &row);
    void buildActiveFilterChips();
    void buildPaginationControls();

    QPointer<TransactionsScreenState> m_state;
    QScrollArea *m_scroll = nullptr;
    // The page and the filters the list was last drawn for: a redraw for
    // the same keeps the reading place, the user's move to another page or
    // filter starts at the top.
    struct ListShown {
        qint64 page = 0;
        QString search, status, target;
        std::optional<QDate> from, to;
        bool operator==(const ListShown &) const = default;
    };
    std::optional<ListShown> m_listShown;
    ui::ProgressIndicator *m_loading = nullptr;
    QWidget *m_errorBox = nullptr;
    QLabel *m_errorText = nullptr;
    QPushButton *m_retry = nullptr;
    MaterialIcon *m_errorIcon = nullptr;
    QLabel *m_activityTitle = nullptr;
    MaterialIcon *m_activityIcon = nullptr;
    QLabel *m_totalLabel = nullptr;
    QLabel *m_totalCount = nullptr;
    QLabel *m_listTitle = nullptr;
    QGridLayout *m_header = nullptr;
    std::optional<bool> m_headerNarrow;
    QLineEdit *m_search = nullptr;
    QToolButton *m_reload = nullptr;
    ui::ProgressIndicator *m_reloadBusy = nullptr;
    QPushButton *m_filter = nullptr;
    QWidget *m_chips = nullptr;
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_pager = nullptr;
};

} // namespace velmora::app
