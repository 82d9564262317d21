#include "app/ui/screens/history/transactions_screen.h"

#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transfer_labels.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/date_picker.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGridLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>
#include <functional>

namespace velmora::app {

using l10n::t;

namespace {

constexpr int kSearchWidth = 320;

QString dayText(const QDate &day)
{
    return QStringLiteral("%1-%2-%3").arg(day.year()).arg(day.month(), 2, 10, QLatin1Char('0')).arg(day.day(), 2, 10, QLatin1Char('0'));
}

QString css(const QColor &c)
{
    return ui::Style::cssColor(c);
}

void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            delete w;
        else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
            delete inner;
        }
        delete item;
    }
}

QString statusChoiceLabel(const QString &value)
{
    if (value == QLatin1String("Completed"))
        return t("dashboard.completed");
    if (value == QLatin1String("In Progress"))
        return t("dashboard.in_progress");
    if (value == QLatin1String("Failed"))
        return t("dashboard.failed");
    if (value == QLatin1String("Devices"))
        return t("dashboard.devices");
    if (value == QLatin1String("Friends"))
        return t("dashboard.friends");
    return t("dashboard.all");
}

// A row card that reacts to a press unless it is disabled.
class RowCard : public QFrame {
public:
    using QFrame::QFrame;
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onTap && rect().contains(event->position().toPoint()))
            onTap();
        QFrame::mouseReleaseEvent(event);
    }
};

QLabel *chip(const QString &glyph, const QString &label, QWidget *parent)
{
    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    auto *c = new ui::PlainLabel(glyph + QLatin1Char(' ') + label, parent);
    c->setObjectName(QStringLiteral("filterChip"));
    c->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 10px; padding: 2px 8px; }")
                         .arg(css(primary), css(ui::withAlpha(primary, 0.12))));
    return c;
}

} // namespace

// ---------------------------------------------------------------- filter dialog

namespace {

class FilterDialogContent : public QWidget {
public:
    QString status, target;
    std::optional<QDate> from, to;
    QPushButton *fromButton = nullptr;
    QPushButton *toButton = nullptr;

    FilterDialogContent(const TransactionsScreenState &state) : status(state.statusFilter()), target(state.targetFilter()), from(state.fromDate()), to(state.toDate())
    {
        setObjectName(QStringLiteral("filterDialog"));
        setMinimumWidth(360);
        auto *column = new QVBoxLayout(this);
        auto *title = new QLabel(t("dashboard.filter_transactions"), this);
        ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
        column->addWidget(title);
        column->addWidget(group(t("dashboard.status"), {QStringLiteral("All"), QStringLiteral("Completed"), QStringLiteral("In Progress"), QStringLiteral("Failed")}, &status, QStringLiteral("statusChoice")));
        column->addWidget(group(t("dashboard.target"), {QStringLiteral("All"), QStringLiteral("Devices"), QStringLiteral("Friends")}, &target, QStringLiteral("targetChoice")));
        auto *dates = new QHBoxLayout;
        fromButton = new QPushButton(this);
        fromButton->setObjectName(QStringLiteral("fromDateButton"));
        toButton = new QPushButton(this);
        toButton->setObjectName(QStringLiteral("toDateButton"));
        ui::Style::setButtonVariant(fromButton, ui::ButtonVariant::Outlined);
        ui::Style::setButtonVariant(toButton, ui::ButtonVariant::Outlined);
        dates->addWidget(fromButton);
        dates->addWidget(toButton);
        column->addLayout(dates);
        QObject::connect(fromButton, &QPushButton::clicked, this, [this] { pick(&from); });
        QObject::connect(toButton, &QPushButton::clicked, this, [this] { pick(&to); });
        showDates();
    }

    QWidget *group(const QString &heading, const QStringList &values, QString *working, const QString &name)
    {
        auto *box = new QWidget(this);
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(0, 8, 0, 0);
        auto *label = new QLabel(heading, box);
        ui::Style::setTextRole(label, ui::TextRole::TitleSmall);
        column->addWidget(label);
        auto *row = new QHBoxLayout;
        auto *buttons = new QButtonGroup(box);
        buttons->setExclusive(true);
        for (const QString &value : values) {
            auto *choice = new QPushButton(statusChoiceLabel(value), box);
            choice->setObjectName(name);
            choice->setProperty("value", value);
            choice->setCheckable(true);
            choice->setChecked(value == *working);
            ui::Style::setButtonVariant(choice, ui::ButtonVariant::Tonal);
            buttons->addButton(choice);
            QObject::connect(choice, &QPushButton::clicked, box, [working, value] { *working = value; });
            row->addWidget(choice);
        }
        row->addStretch();
        column->addLayout(row);
        return box;
    }

    void showDates()
    {
        const auto show = [](QPushButton *button, const std::optional<QDate> &day, const QString &unset, const QString &glyph) {
            button->setText(glyph + QLatin1Char(' ') + (day ? dayText(*day) : unset));
            QFont f = button->font();
            f.setBold(day.has_value());
            button->setFont(f);
        };
        show(fromButton, from, t("dashboard.from"), QStringLiteral("\U0001F4C5"));
        show(toButton, to, t("dashboard.to"), QStringLiteral("\U0001F4C6"));
    }

    QCoro::Task<void> pickInto(std::optional<QDate> *day)
    {
        QPointer<QWidget> self(this);
        const int year = QDate::currentDate().year();
        auto picking = dialogs::pickDate(this, day->value_or(QDate::currentDate()), QDate(year - 5, 1, 1), QDate(year + 5, 1, 1));
        const std::optional<QDate> chosen = co_await picking;
        if (!self || !chosen)
            co_return;
        *day = *chosen;
        showDates();
    }

    void pick(std::optional<QDate> *day)
    {
        auto task = pickInto(day);
        Q_UNUSED(task);
    }
};

} // namespace

void TransactionsScreen::showFilterDialog()
{
    auto *content = new FilterDialogContent(*m_state);
    auto *actions = new QHBoxLayout;
    actions->addStretch();
    auto *reset = new QPushButton(t("dashboard.reset"), content);
    reset->setObjectName(QStringLiteral("filterReset"));
    ui::Style::setButtonVariant(reset, ui::ButtonVariant::Text);
    auto *apply = new QPushButton(t("dashboard.apply"), content);
    apply->setObjectName(QStringLiteral("filterApply"));
    ui::Style::setButtonVariant(apply, ui::ButtonVariant::Filled);
    actions->addWidget(reset);
    actions->addWidget(apply);
    static_cast<QVBoxLayout *>(content->layout())->addLayout(actions);

    dialogs::ModalDialog *dialog = dialogs::ModalDialog::open(this, content);
    QPointer<TransactionsScreenState> state = m_state;
    connect(reset, &QPushButton::clicked, dialog, [dialog, state] {
        if (state)
            state->resetFilters();
        dialog->close();
    });
    connect(apply, &QPushButton::clicked, dialog, [dialog, state, content] {
        if (state)
            state->applyFilters(content->status, content->target, content->from, content->to);
        dialog->close();
    });
}

// ---------------------------------------------------------------- page

TransactionsScreen::TransactionsScreen(QWidget *parent, bool startNow) : QWidget(parent), m_state(new TransactionsScreenState(this))
{
    setObjectName(QStringLiteral("transactionsScreen"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto *content = new QWidget;
    scroll->setWidget(content);
    auto *page = new QVBoxLayout(content);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(16);

    m_loading = new ui::ProgressIndicator(28, 3.0, content);
    m_loading->setObjectName(QStringLiteral("historyLoading"));
    page->addWidget(m_loading, 0, Qt::AlignHCenter);

    // Error box.
    m_errorBox = new QFrame(content);
    m_errorBox->setObjectName(QStringLiteral("historyError"));
    const QColor error = ui::Style::instance().color(ui::ColorRole::Error);
    m_errorBox->setStyleSheet(QStringLiteral("#historyError { background: %1; border: 1px solid %2; border-radius: 12px; }").arg(css(ui::withAlpha(error, 0.1)), css(error)));
    auto *errorRow = new QHBoxLayout(m_errorBox);
    m_errorText = new ui::PlainLabel(QString(), m_errorBox);
    m_errorText->setObjectName(QStringLiteral("historyErrorText"));
    m_errorText->setWordWrap(true);
    ui::Style::setColorRole(m_errorText, ui::ColorRole::Error);
    auto *retry = new QPushButton(t("dashboard.retry"), m_errorBox);
    retry->setObjectName(QStringLiteral("historyRetry"));
    connect(retry, &QPushButton::clicked, this, [this] { m_state->retry(); });
    errorRow->addWidget(new QLabel(QStringLiteral("\u26A0"), m_errorBox));
    errorRow->addWidget(m_errorText, 1);
    errorRow->addWidget(retry);
    page->addWidget(m_errorBox);

    // Transfer-activity card.
    auto *activity = new QFrame(content);
    ui::Style::setComponent(activity, ui::Component::Card);
    auto *activityColumn = new QVBoxLayout(activity);
    auto *activityTitle = new QLabel(QStringLiteral("\U0001F4CA ") + t("dashboard.transfer_activity"), activity);
    ui::Style::setTextRole(activityTitle, ui::TextRole::TitleMedium);
    activityColumn->addWidget(activityTitle);
    auto *countRow = new QHBoxLayout;
    m_totalCount = new QLabel(QStringLiteral("0"), activity);
    m_totalCount->setObjectName(QStringLiteral("historyTotal"));
    ui::Style::setTextRole(m_totalCount, ui::TextRole::DisplaySmall);
    QFont bold = m_totalCount->font();
    bold.setBold(true);
    m_totalCount->setFont(bold);
    countRow->addWidget(m_totalCount);
    countRow->addWidget(new QLabel(t("dashboard.total"), activity));
    countRow->addStretch();
    activityColumn->addLayout(countRow);
    page->addWidget(activity);

    // List card.
    auto *list = new QFrame(content);
    ui::Style::setComponent(list, ui::Component::Card);
    auto *listColumn = new QVBoxLayout(list);
    m_listTitle = new QLabel(t("dashboard.recent_transactions"), list);
    m_listTitle->setObjectName(QStringLiteral("historyListTitle"));
    ui::Style::setTextRole(m_listTitle, ui::TextRole::TitleLarge);
    m_search = new QLineEdit(list);
    m_search->setObjectName(QStringLiteral("historySearch"));
    m_search->setPlaceholderText(t("dashboard.search"));
    m_search->setClearButtonEnabled(true);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_state->setSearchQuery(text); });
    m_reload = new QToolButton(list);
    m_reload->setObjectName(QStringLiteral("historyReload"));
    m_reload->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    m_reload->setToolTip(QStringLiteral("Reload transactions"));
    m_reload->setAutoRaise(true);
    connect(m_reload, &QToolButton::clicked, this, [this] { m_state->reload(); });
    m_reloadBusy = new ui::ProgressIndicator(18, 2.0, list);
    m_reloadBusy->setObjectName(QStringLiteral("historyReloadBusy"));
    m_filter = new QPushButton(t("dashboard.filter"), list);
    m_filter->setObjectName(QStringLiteral("historyFilter"));
    m_filter->setIcon(materialIcon(QStringLiteral("filter_list"), ui::Style::instance().color(ui::ColorRole::Primary)));
    ui::Style::setButtonVariant(m_filter, ui::ButtonVariant::Outlined);
    connect(m_filter, &QPushButton::clicked, this, [this] { showFilterDialog(); });

    m_header = new QGridLayout;
    m_header->setContentsMargins(0, 0, 0, 0);
    listColumn->addLayout(m_header);
    arrangeHeader();
    // The header follows the width: on one line in the desktop form, the
    // title above the controls in the mobile form.
    if (auto *scope = ui::BreakpointScope::of(this))
        connect(scope, &ui::BreakpointScope::breakpointChanged, this, [this] { arrangeHeader(); });

    m_chips = new QWidget(list);
    m_chips->setObjectName(QStringLiteral("historyChips"));
    new QHBoxLayout(m_chips);
    m_chips->layout()->setContentsMargins(0, 0, 0, 0);
    listColumn->addWidget(m_chips);

    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    listColumn->addLayout(m_rows);

    // A history without transfers says so.
    m_empty = new QWidget(list);
    m_empty->setObjectName(QStringLiteral("historyEmpty"));
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->setContentsMargins(0, 24, 0, 24);
    auto *emptyIcon = new MaterialIcon(QStringLiteral("history"), 40, m_empty);
    emptyIcon->setColor(ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant));
    emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    auto *emptyTitle = new ui::PlainLabel(t("client_custom.dashboard.no_transfers"), ui::TextRole::TitleMedium, m_empty);
    emptyTitle->setAlignment(Qt::AlignHCenter);
    emptyColumn->addWidget(emptyTitle);
    auto *emptyText = new ui::PlainLabel(t("client_custom.dashboard.no_transfers_hint"), ui::TextRole::BodyMedium, m_empty);
    emptyText->setAlignment(Qt::AlignHCenter);
    emptyText->setWordWrap(true);
    ui::Style::setColorRole(emptyText, ui::ColorRole::OnSurfaceVariant);
    emptyColumn->addWidget(emptyText);
    listColumn->addWidget(m_empty);

    m_pager = new QWidget(list);
    m_pager->setObjectName(QStringLiteral("historyPager"));
    new QHBoxLayout(m_pager);
    m_pager->layout()->setContentsMargins(0, 8, 0, 0);
    listColumn->addWidget(m_pager);
    page->addWidget(list);
    page->addStretch();

    connect(m_state, &TransactionsScreenState::changed, this, &TransactionsScreen::redraw);
    connect(m_state, &TransactionsScreenState::searchCleared, this, [this] {
        const QSignalBlocker quiet(m_search);
        m_search->clear();
    });
    redraw();
    if (startNow)
        start();
}

void TransactionsScreen::arrangeHeader()
{
    const bool narrow = ui::BreakpointScope::isNarrow(this);
    if (m_headerNarrow == std::optional<bool>(narrow))
        return;
    m_headerNarrow = narrow;
    for (QWidget *w : {static_cast<QWidget *>(m_listTitle), static_cast<QWidget *>(m_search), static_cast<QWidget *>(m_reload),
                       static_cast<QWidget *>(m_reloadBusy), static_cast<QWidget *>(m_filter)})
        m_header->removeWidget(w);
    const int row = narrow ? 1 : 0;
    if (narrow) {
        m_header->addWidget(m_listTitle, 0, 0, 1, 4);
        m_search->setMinimumWidth(0);
        m_search->setMaximumWidth(QWIDGETSIZE_MAX);
        m_header->addWidget(m_search, row, 0);
        m_header->setColumnStretch(0, 1);
        m_header->setColumnStretch(1, 0);
    } else {
        m_header->addWidget(m_listTitle, 0, 0);
        m_search->setFixedWidth(kSearchWidth);
        m_header->addWidget(m_search, row, 1);
        m_header->setColumnStretch(0, 1);
    }
    const int first = narrow ? 1 : 2;
    m_header->addWidget(m_reload, row, first);
    m_header->addWidget(m_reloadBusy, row, first + 1);
    m_header->addWidget(m_filter, row, first + 2);
}

void TransactionsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    arrangeHeader();
}

void TransactionsScreen::start()
{
    m_state->initState();
}

QList<int> TransactionsScreen::pageButtons(int current, int total)
{
    const int t = std::max(1, total);
    const int start = std::clamp(current - 2, 1, t);
    const int end = std::clamp(current + 2, 1, t);
    QList<int> out;
    if (start > 1) {
        out.append(1);
        if (start > 2)
            out.append(0);
    }
    for (int p = start; p <= end; ++p)
        out.append(p);
    if (end < t) {
        if (end < t - 1)
            out.append(0);
        out.append(t);
    }
    return out;
}

QColor TransactionsScreen::statusColor(const QString &status, bool dark)
{
    QColor c;
    if (status == QLatin1String("Completed"))
        return dark ? ui::withAlpha(QColor(0xFF4ADE80), 0.8) : QColor(0xFF22C55E);
    if (status == QLatin1String("Pending"))
        c = QColor(0xFFFF9800);
    else if (status == QLatin1String("Declined") || status == QLatin1String("Expired"))
        c = ui::themeColor(ui::ColorRole::Error);
    else
        return ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant);
    return dark ? ui::withAlpha(c, 0.8) : c;
}

void TransactionsScreen::redraw()
{
    const TransactionsScreenState &s = *m_state;
    m_loading->setVisible(s.isLoading());
    m_errorBox->setVisible(!s.isLoading() && s.errorMessage().has_value());
    m_errorText->setText(t("dashboard.failed_to_load", {s.errorMessage().value_or(QString())}));
    // A load that failed before any rows arrived knows no count: the page
    // never claims an empty history it could not read.
    const bool unknown = s.errorMessage().has_value() && s.transactions().isEmpty();
    m_totalCount->setText(unknown ? QStringLiteral("\u2013") : QString::number(s.transactions().size()));
    m_pager->setVisible(!unknown);
    m_reload->setVisible(!s.isLoading());
    m_reload->setEnabled(!s.isLoading());
    m_reloadBusy->setVisible(s.isLoading());

    buildActiveFilterChips();
    clearLayout(m_rows);
    for (const TransactionView &row : s.pagedTransactions())
        m_rows->addWidget(buildTransactionItem(row));
    // Empty only once a load has answered with nothing (a filter that finds
    // nothing shows the pager alone).
    m_empty->setVisible(!s.isLoading() && !s.errorMessage() && s.transactions().isEmpty());
    buildPaginationControls();
}

void TransactionsScreen::buildActiveFilterChips()
{
    const TransactionsScreenState &s = *m_state;
    clearLayout(m_chips->layout());
    m_chips->setVisible(s.hasActiveTxFilters());
    if (!s.hasActiveTxFilters())
        return;
    auto *row = static_cast<QHBoxLayout *>(m_chips->layout());
    if (s.statusFilter() != QLatin1String("All"))
        row->addWidget(chip(QStringLiteral("\u2691"), s.statusFilter(), m_chips));
    if (s.targetFilter() != QLatin1String("All"))
        row->addWidget(chip(QStringLiteral("\u21C4"), s.targetFilter(), m_chips));
    if (s.fromDate())
        row->addWidget(chip(QStringLiteral("\U0001F4C5"), QStringLiteral("From ") + dayText(*s.fromDate()), m_chips));
    if (s.toDate())
        row->addWidget(chip(QStringLiteral("\U0001F4C6"), QStringLiteral("To ") + dayText(*s.toDate()), m_chips));
    if (!s.searchQuery().isEmpty())
        row->addWidget(chip(QStringLiteral("\U0001F50D"), QStringLiteral("\u201C") + s.searchQuery() + QStringLiteral("\u201D"), m_chips));
    auto *clear = new QPushButton(t("dashboard.clear_filters"), m_chips);
    clear->setObjectName(QStringLiteral("historyClearFilters"));
    ui::Style::setButtonVariant(clear, ui::ButtonVariant::Text);
    connect(clear, &QPushButton::clicked, this, [this] { m_state->clearFilters(); });
    row->addWidget(clear);
    row->addStretch();
}

QWidget *TransactionsScreen::buildTransactionItem(const TransactionView &row)
{
    const auto text = [](const QString &value, const QString &fallback) { return !value.isEmpty() ? value : fallback; };
    const QString status = text(row.status, QStringLiteral("Unknown"));
    const bool expired = status == QLatin1String("Expired");
    auto *card = new RowCard;
    card->setObjectName(QStringLiteral("historyRow"));
    card->setProperty("transactionId", row.id);
    ui::Style::setComponent(card, ui::Component::Card);
    auto *column = new QVBoxLayout(card);

    // Header band.
    auto *header = new QHBoxLayout;
    header->addWidget(new QLabel(QStringLiteral("\U0001F4BB"), card));
    auto *titles = new QVBoxLayout;
    auto *title = new QLabel(t("dashboard.device_transfer"), card);
    ui::Style::setTextRole(title, ui::TextRole::TitleSmall);
    titles->addWidget(title);
    titles->addWidget(new ui::PlainLabel(transferTypeLabel(text(row.type, QStringLiteral("Transfer"))), ui::TextRole::BodySmall, card));
    header->addLayout(titles, 1);
    const QColor colour = statusColor(status, ui::darkTheme());
    auto *badge = new ui::PlainLabel(transferStatusLabel(status), card);
    badge->setObjectName(QStringLiteral("statusBadge"));
    badge->setProperty("statusColor", colour);
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; padding: 2px 8px; font-weight: bold; }")
                             .arg(css(colour), css(ui::withAlpha(colour, 0.1)), css(ui::withAlpha(colour, 0.3))));
    header->addWidget(badge);
    column->addLayout(header);

    // Body.
    auto *info = new ui::ElidedLabel(QStringLiteral("\u27A4 ") + transferPartyLabel(text(row.display_info, QStringLiteral("Unknown"))), card);
    info->setObjectName(QStringLiteral("rowDisplayInfo"));
    column->addWidget(info);   // one line, cut with an ellipsis

    const QString payload = row.text_payload;
    QStringList lines;
    for (const QString &line : row.content_lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    // A text transfer's lines are its text, whatever they look like: a
    // text such as "see notes.txt" is listed once, as a text.
    const bool isText = row.is_text;
    const auto isFileLine = [isText](const QString &line) { return !isText && line.contains(QLatin1Char('.')) && line.size() >= 5; };
    bool listed = false;
    if (!payload.isEmpty())
        for (const QString &line : lines)
            listed = listed || (!isFileLine(line) && line == payload);
    QStringList preview;
    const auto lineText = [&](const QString &line) { return (isFileLine(line) ? QStringLiteral("\U0001F4CE ") : QStringLiteral("\U0001F4DD ")) + line; };
    if (!lines.isEmpty() && listed) {
        for (const QString &line : lines.mid(0, 5))
            preview.append(lineText(line));
    } else if (!payload.isEmpty()) {
        preview.append(QStringLiteral("\U0001F4DD ") + payload);
        for (const QString &line : lines.mid(0, 4))
            preview.append(lineText(line));
    } else if (isText) {
        preview.append(QStringLiteral("\U0001F4DD ") + row.text_payload);
    } else if (!lines.isEmpty()) {
        // A file transfer lists its files one a line, as a transfer with a
        // text does; the total size stands with the date.
        for (const QString &line : lines.mid(0, 5))
            preview.append(lineText(line));
    } else {
        preview.append(QStringLiteral("\U0001F4CE ") + text(row.files, QStringLiteral("file")) + QStringLiteral(" \u2022 ") + row.size.value_or(QStringLiteral("0 B")));
    }
    for (const QString &line : preview) {
        auto *label = new ui::ElidedLabel(line, ui::TextRole::BodyMedium, card);
        label->setObjectName(QStringLiteral("rowContent"));
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        column->addWidget(label);
    }
    const qsizetype items = row.content_lines.size() + (!payload.isEmpty() && !listed ? 1 : 0);
    if (items > 5) {
        auto *more = new QLabel(QStringLiteral("\u22EF \u2026"), card);
        more->setObjectName(QStringLiteral("rowMore"));
        column->addWidget(more);
    }
    auto *when = new ui::PlainLabel(text(row.date, QStringLiteral("Unknown")) + QStringLiteral(" / ") + text(row.time, QStringLiteral("Unknown")), ui::TextRole::BodySmall, card);
    when->setObjectName(QStringLiteral("rowWhen"));
    if (!isText && !lines.isEmpty() && payload.isEmpty()) {
        auto *foot = new QHBoxLayout;
        auto *size = new ui::PlainLabel(row.size.value_or(QStringLiteral("0 B")), ui::TextRole::BodySmall, card);
        size->setObjectName(QStringLiteral("rowSize"));
        ui::Style::setColorRole(size, ui::ColorRole::OnSurfaceVariant);
        foot->addWidget(size);
        foot->addStretch(1);
        foot->addWidget(when);
        column->addLayout(foot);
    } else {
        column->addWidget(when, 0, Qt::AlignRight);
    }
    if (expired) {
        auto *notice = new QLabel(QStringLiteral("\u23F0 This transfer has expired and is no longer available"), card);
        notice->setObjectName(QStringLiteral("rowExpired"));
        ui::Style::setColorRole(notice, ui::ColorRole::Error);
        column->addWidget(notice);
        card->setEnabled(false);
        auto *dim = new QGraphicsOpacityEffect(card);
        dim->setOpacity(0.6);
        card->setGraphicsEffect(dim);
    } else {
        card->setCursor(Qt::PointingHandCursor);
        QPointer<TransactionsScreen> self(this);
        const TransactionView copy = row;
        card->onTap = [self, copy] {
            if (self)
                self->showTransactionDetailsDialog(copy);
        };
    }
    return card;
}

void TransactionsScreen::showTransactionDetailsDialog(const TransactionView &row)
{
    if (row.status == QLatin1String("Expired"))
        return;
    TransactionDetailsDialog::open(this, row);
}

void TransactionsScreen::openTransaction(const QString &transferId)
{
    TransactionDetailsDialog::openById(this, transferId);
}

void TransactionsScreen::buildPaginationControls()
{
    const TransactionsScreenState &s = *m_state;
    auto *row = static_cast<QHBoxLayout *>(m_pager->layout());
    clearLayout(row);
    const qint64 pages = std::max<qint64>(1, s.totalPages());
    auto *summary = new QLabel(t("dashboard.showing_page", {QString::number(s.pagedTransactions().size()), QString::number(s.totalCount()),
                                                            QString::number(s.currentPage() + 1), QString::number(pages)}),
                               m_pager);
    summary->setObjectName(QStringLiteral("pagerText"));
    row->addWidget(summary, 1);

    auto *previous = new QToolButton(m_pager);
    previous->setObjectName(QStringLiteral("pagerPrevious"));
    previous->setText(QStringLiteral("\u2039"));
    previous->setToolTip(QStringLiteral("Previous"));
    previous->setEnabled(s.hasPrevPage());
    connect(previous, &QToolButton::clicked, this, [this] { m_state->previousPage(); });
    row->addWidget(previous);

    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    for (int number : pageButtons(int(s.currentPage() + 1), int(std::min<qint64>(pages, INT_MAX)))) {
        if (number == 0) {
            auto *gap = new QLabel(QStringLiteral("\u2026"), m_pager);
            gap->setObjectName(QStringLiteral("pagerGap"));
            row->addWidget(gap);
            continue;
        }
        auto *button = new QPushButton(QString::number(number), m_pager);
        button->setObjectName(QStringLiteral("pagerPage"));
        button->setMinimumWidth(32);
        const bool current = number == s.currentPage() + 1;
        button->setProperty("current", current);
        if (current) {
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; font-weight: bold; border-radius: 6px; padding: 4px; }")
                                      .arg(css(primary), css(ui::Style::instance().color(ui::ColorRole::OnPrimary))));
        } else {
            ui::Style::setButtonVariant(button, ui::ButtonVariant::Outlined);
        }
        connect(button, &QPushButton::clicked, this, [this, number] { m_state->goToPage(number); });
        row->addWidget(button);
    }

    auto *next = new QToolButton(m_pager);
    next->setObjectName(QStringLiteral("pagerNext"));
    next->setText(QStringLiteral("\u203A"));
    next->setToolTip(QStringLiteral("Next"));
    next->setEnabled(s.hasNextPage());
    connect(next, &QToolButton::clicked, this, [this] { m_state->nextPage(); });
    row->addWidget(next);
}

} // namespace velmora::app
