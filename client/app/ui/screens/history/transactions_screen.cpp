/*
 * Builds the transaction history page: a loading indicator, an error box with a retry button, an
 * activity card with the total count, and a list card with search, reload, filter, active-filter
 * chips, row cards and a pager. Every value shown comes from TransactionsScreenState, whose
 * changed signal drives redraw; redraw throws away and rebuilds the chips, rows and pager each
 * time, and keeps the reader's scroll place while the page and filters are the same. The filter
 * dialog edits copies of the state's filters and hands them back only on apply. Tapping a row that
 * has not expired opens TransactionDetailsDialog for it.
 */
#include "app/ui/screens/history/transactions_screen.h"

#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transfer_labels.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/dialogs/date_picker.h"
#include "platform/dialogs/dialog_frame.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>
#include <functional>

namespace velmora::app {

using l10n::t;

namespace {

// Width of the search field in the wide header only; the narrow form clears it so the field
// stretches instead.
constexpr int kSearchWidth = 320;

// Zero-pads month and day, so day 5 of month 3 reads "<year>-03-05"; the filter date buttons and
// the active-filter chips use the same form.
QString dayText(const QDate &day)
{
    return QStringLiteral("%1-%2-%3").arg(day.year()).arg(day.month(), 2, 10, QLatin1Char('0')).arg(day.day(), 2, 10, QLatin1Char('0'));
}

QString css(const QColor &c)
{
    return ui::Style::cssColor(c);
}

// Deletes each widget the layout holds, empties and deletes nested layouts recursively, and
// deletes every item, spacers from addStretch included. The layout itself stays so redraw can fill
// it again.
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

// Shows at once the widgets just added to `layout` (and its inner layouts)
// that Qt would show a turn later; those hidden on purpose stay hidden.
void showAddedWidgets(QLayout *layout)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (QWidget *widget = item->widget()) {
            // A widget hidden by an explicit hide() has both the hidden state and the explicit
            // flag set and is left alone; a widget just created has never been explicitly shown or
            // hidden, so it is shown.
            if (!(widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
                widget->show();
        } else if (QLayout *inner = item->layout()) {
            showAddedWidgets(inner);
        }
    }
}

// The English values double as the stored filter keys for both the status and the target groups;
// any value not listed, "All" included, falls back to the "all" label.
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
    // Set only for rows that have not expired; while it is empty the card ignores taps.
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Fires only when the release lands inside the card, so a press dragged off the card does
        // nothing. Qt sends no mouse events to a disabled widget, so disabled cards never fire.
        if (event->button() == Qt::LeftButton && onTap && rect().contains(event->position().toPoint()))
            onTap();
        QFrame::mouseReleaseEvent(event);
    }
};

// A glyph of the icon font before a text on one line; the glyph's name is
// the line's "icon" property.
QWidget *iconLine(const QString &icon, QLabel *label, const QColor &iconColor, int iconSize, QWidget *parent)
{
    // The caller's label is reparented into the line and given the stretch, so the glyph keeps its
    // size and the text takes the rest of the width.
    auto *line = new QWidget(parent);
    line->setProperty("icon", icon);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *glyph = new MaterialIcon(icon, iconSize, line);
    glyph->setColor(iconColor);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    label->setParent(line);
    row->addWidget(label, 1);
    return line;
}

// An active filter: its icon and label in the primary colour on a light
// tint of it.
QWidget *chip(const QString &icon, const QString &label, QWidget *parent)
{
    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    // The primary colour, deepened where it would not read on its tint.
    const QColor shown = ui::readableOn(primary, ui::blend(ui::withAlpha(primary, 0.12), ui::Style::instance().color(ui::ColorRole::Surface)));
    auto *text = new ui::PlainLabel(label);
    text->setObjectName(QStringLiteral("filterChipText"));
    text->setProperty("textColor", shown);
    text->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(css(shown)));
    QWidget *c = iconLine(icon, text, shown, 16, parent);
    c->setObjectName(QStringLiteral("filterChip"));
    c->setAttribute(Qt::WA_StyledBackground);
    // The background is the same 12% tint the text colour was checked against above, so text and
    // background stay matched.
    c->setStyleSheet(QStringLiteral("#filterChip { background: %1; border-radius: 12px; }").arg(css(ui::withAlpha(primary, 0.12))));
    c->layout()->setContentsMargins(8, 3, 10, 3);
    c->layout()->setSpacing(4);
    c->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);   // as wide as its label
    return c;
}

} // namespace

// ---------------------------------------------------------------- filter dialog

namespace {

// A choice chip: outlined while not chosen; the chosen one filled with the
// primary container's colour and marked with a check.
void styleChoiceChip(QPushButton *chip)
{
    // Runs on every toggle and every change of look, so it reads the checked state afresh and
    // rebuilds the whole style sheet each time.
    const ui::Style &style = ui::Style::instance();
    const bool chosen = chip->isChecked();
    chip->setIcon(chosen ? materialIcon(QStringLiteral("check"), style.color(ui::ColorRole::OnPrimaryContainer)) : QIcon());
    chip->setIconSize(QSize(16, 16));
    chip->setStyleSheet(chosen ? QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %1; border-radius: 8px;"
                                                " padding: 5px 12px 5px 8px; font-weight: 500; }")
                                     .arg(css(style.color(ui::ColorRole::PrimaryContainer)), css(style.color(ui::ColorRole::OnPrimaryContainer)))
                               : QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                                                " padding: 5px 12px; font-weight: 500; }"
                                                " QPushButton:hover { background-color: %3; }")
                                     .arg(css(style.color(ui::ColorRole::OnSurfaceVariant)), css(style.color(ui::ColorRole::Outline)),
                                          css(style.color(ui::ColorRole::SurfaceContainerHighest))));
}

// Holds copies of the four filters, taken from the state when the dialog is built. The chips and
// date pickers change only these copies; showFilterDialog passes them to the state on apply, and
// closing any other way drops them.
class FilterDialogContent : public dialogs::DialogFrame {
public:
    QString status, target;
    std::optional<QDate> from, to;
    QPushButton *fromButton = nullptr;
    QPushButton *toButton = nullptr;

    FilterDialogContent(const TransactionsScreenState &state) : status(state.statusFilter()), target(state.targetFilter()), from(state.fromDate()), to(state.toDate())
    {
        setObjectName(QStringLiteral("filterDialog"));
        setMinimumWidth(360);
        setHeader([] { return materialIcon(QStringLiteral("filter_list"), dialogs::toneColor(dialogs::DialogTone::Normal)); }, t("dashboard.filter_transactions"));
        closeButton(t("client_custom.history.close"));
        QVBoxLayout *column = body();
        // The value lists are also the stored filter strings: a chip starts checked only when its
        // value equals the working copy exactly.
        column->addWidget(group(&m_headings[0], {QStringLiteral("All"), QStringLiteral("Completed"), QStringLiteral("In Progress"), QStringLiteral("Failed")}, &status, QStringLiteral("statusChoice")));
        column->addWidget(group(&m_headings[1], {QStringLiteral("All"), QStringLiteral("Devices"), QStringLiteral("Friends")}, &target, QStringLiteral("targetChoice")));
        auto *dates = new QHBoxLayout;
        dates->setSpacing(8);
        fromButton = new QPushButton(this);
        fromButton->setObjectName(QStringLiteral("fromDateButton"));
        toButton = new QPushButton(this);
        toButton->setObjectName(QStringLiteral("toDateButton"));
        ui::Style::setButtonVariant(fromButton, ui::ButtonVariant::Outlined);
        ui::Style::setButtonVariant(toButton, ui::ButtonVariant::Outlined);
        dates->addWidget(fromButton);
        dates->addWidget(toButton);
        column->addLayout(dates);
        // pick receives a pointer to the member, so one routine fills whichever date was clicked.
        QObject::connect(fromButton, &QPushButton::clicked, this, [this] { pick(&from); });
        QObject::connect(toButton, &QPushButton::clicked, this, [this] { pick(&to); });
        // The headings are created without text. applyLook gives them their text and relabels and
        // restyles the chips and the date buttons in the current theme and language.
        ui::followLook(this, [this] { applyLook(); });
    }

    // The headings, the chips' labels and colours and the date buttons, in
    // the theme and language now shown (the choices stay).
    void applyLook()
    {
        m_headings[0]->setText(t("dashboard.status"));
        m_headings[1]->setText(t("dashboard.target"));
        for (QPushButton *choice : std::as_const(m_choices)) {
            choice->setText(statusChoiceLabel(choice->property("value").toString()));
            styleChoiceChip(choice);
        }
        showDates();
    }

    // Filled by group(): index 0 is the status heading, index 1 the target heading.
    QLabel *m_headings[2] = {};
    // The chips of both groups, kept so that applyLook can relabel and restyle them without
    // walking the layouts.
    QList<QPushButton *> m_choices;

    // Builds the heading and one row of checkable chips for one filter; working points into this
    // dialog's status or target copy and is written when the user clicks a chip.
    QWidget *group(QLabel **heading, const QStringList &values, QString *working, const QString &name)
    {
        auto *box = new QWidget(this);
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto *label = new QLabel(box);
        *heading = label;
        ui::Style::setTextRole(label, ui::TextRole::TitleSmall);
        column->addWidget(label);
        auto *row = new QHBoxLayout;
        // In an exclusive group, checking one chip unchecks the one checked before; both emit
        // toggled, so the old chip and the new one are both restyled.
        auto *buttons = new QButtonGroup(box);
        buttons->setExclusive(true);
        for (const QString &value : values) {
            auto *choice = new QPushButton(statusChoiceLabel(value), box);
            choice->setObjectName(name);
            choice->setProperty("value", value);
            choice->setCheckable(true);
            choice->setChecked(value == *working);
            choice->setCursor(Qt::PointingHandCursor);
            m_choices.append(choice);
            buttons->addButton(choice);
            QObject::connect(choice, &QPushButton::toggled, choice, [choice] { styleChoiceChip(choice); });
            // Connected after the initial setChecked, so only a user's click writes the working
            // value; clicking the chip already chosen writes the same value again.
            QObject::connect(choice, &QPushButton::clicked, box, [working, value] { *working = value; });
            row->addWidget(choice);
        }
        // The stretch keeps the chips at their natural widths, packed to the left.
        row->addStretch();
        column->addLayout(row);
        return box;
    }

    void showDates()
    {
        const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
        const auto show = [&](QPushButton *button, const std::optional<QDate> &day, const QString &unset, const QString &icon) {
            button->setText(day ? dayText(*day) : unset);
            button->setIcon(materialIcon(icon, primary));
            button->setIconSize(QSize(18, 18));
            // A chosen date in bold; the outlined variant already draws its
            // text in the primary colour.
            button->setStyleSheet(day ? QStringLiteral("QPushButton { font-weight: bold; }") : QString());
        };
        show(fromButton, from, t("dashboard.from"), QStringLiteral("date_range"));
        show(toButton, to, t("dashboard.to"), QStringLiteral("event"));
    }

    // The picker opens on the current value, or on today when there is none, and offers 1 January
    // five years back up to 1 January five years ahead; in year Y that is Y-5-01-01 to Y+5-01-01.
    QCoro::Task<void> pickInto(std::optional<QDate> *day)
    {
        // The dialog can close while the picker is open. The QPointer is then null and the result
        // is dropped, which matters because day points into this object.
        QPointer<QWidget> self(this);
        const int year = QDate::currentDate().year();
        auto picking = dialogs::pickDate(this, day->value_or(QDate::currentDate()), QDate(year - 5, 1, 1), QDate(year + 5, 1, 1));
        const std::optional<QDate> chosen = co_await picking;
        // A cancelled picker returns no date and leaves the earlier value as it was.
        if (!self || !chosen)
            co_return;
        *day = *chosen;
        showDates();
    }

    // Only what pickInto changes matters here, so the task is not awaited.
    void pick(std::optional<QDate> *day)
    {
        auto task = pickInto(day);
        Q_UNUSED(task);
    }
};

} // namespace

// Reset and Apply are added to the content before the modal opens, so the dialog is shown with its
// full row of buttons.
void TransactionsScreen::showFilterDialog()
{
    auto *content = new FilterDialogContent(*m_state);
    QPushButton *reset = content->addButton(t("dashboard.reset"), ui::ButtonVariant::Text);
    reset->setObjectName(QStringLiteral("filterReset"));
    QPushButton *apply = content->addButton(t("dashboard.apply"), ui::ButtonVariant::Filled);
    apply->setObjectName(QStringLiteral("filterApply"));

    dialogs::ModalDialog *dialog = dialogs::ModalDialog::open(this, content);
    // The state is reached through a QPointer: if it is gone when a button is clicked, the button
    // only closes the dialog.
    QPointer<TransactionsScreenState> state = m_state;
    // Both connections use the dialog as their context, so they end with the dialog.
    connect(reset, &QPushButton::clicked, dialog, [dialog, state] {
        if (state)
            state->resetFilters();
        dialog->close();
    });
    // Apply hands over the dialog's working copies; nothing the user chose reaches the state
    // before this point.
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
    m_scroll = new QScrollArea(this);
    // Resizable content follows the viewport's width, so the cards fill the page and only the
    // height scrolls.
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(m_scroll);
    auto *content = new QWidget;
    m_scroll->setWidget(content);
    auto *page = new QVBoxLayout(content);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(16);

    // Shown only while the state is loading; redraw sets its visibility.
    m_loading = new ui::ProgressIndicator(28, 3.0, content);
    m_loading->setObjectName(QStringLiteral("historyLoading"));
    page->addWidget(m_loading, 0, Qt::AlignHCenter);

    // Error box.
    m_errorBox = new QFrame(content);
    m_errorBox->setObjectName(QStringLiteral("historyError"));
    auto *errorRow = new QHBoxLayout(m_errorBox);
    m_errorText = new ui::PlainLabel(QString(), m_errorBox);
    m_errorText->setObjectName(QStringLiteral("historyErrorText"));
    m_errorText->setWordWrap(true);
    ui::Style::setColorRole(m_errorText, ui::ColorRole::Error);
    m_retry = new QPushButton(m_errorBox);
    m_retry->setObjectName(QStringLiteral("historyRetry"));
    ui::Style::setButtonVariant(m_retry, ui::ButtonVariant::Text);
    // Retry is handed to the state; the result comes back through the changed signal and redraw.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_state->retry(); });
    m_errorIcon = new MaterialIcon(QStringLiteral("error_outline"), 20, m_errorBox);
    errorRow->addWidget(m_errorIcon);
    errorRow->addWidget(m_errorText, 1);
    errorRow->addWidget(m_retry);
    page->addWidget(m_errorBox);

    // Transfer-activity card.
    auto *activity = new QFrame(content);
    ui::Style::setComponent(activity, ui::Component::Card);
    auto *activityColumn = new QVBoxLayout(activity);
    activityColumn->setContentsMargins(16, 12, 16, 12);
    activityColumn->setSpacing(2);
    // Created without a parent; iconLine reparents it into the activity line.
    m_activityTitle = new QLabel;
    ui::Style::setTextRole(m_activityTitle, ui::TextRole::TitleMedium);
    QWidget *activityLine = iconLine(QStringLiteral("analytics"), m_activityTitle, QColor(), 22, activity);
    // The glyph iconLine made is looked up again so applyLook can recolour it in the current
    // theme.
    m_activityIcon = activityLine->findChild<MaterialIcon *>();
    activityColumn->addWidget(activityLine);
    auto *countRow = new QHBoxLayout;
    countRow->setSpacing(8);
    // Starts at "0"; redraw replaces it with the count or a dash.
    m_totalCount = new QLabel(QStringLiteral("0"), activity);
    m_totalCount->setObjectName(QStringLiteral("historyTotal"));
    ui::Style::setTextRole(m_totalCount, ui::TextRole::DisplaySmall, QFont::Bold);
    countRow->addWidget(m_totalCount, 0, Qt::AlignBaseline);
    m_totalLabel = new QLabel(activity);
    ui::Style::setColorRole(m_totalLabel, ui::ColorRole::OnSurfaceVariant);
    countRow->addWidget(m_totalLabel, 0, Qt::AlignBaseline);
    countRow->addStretch();
    activityColumn->addLayout(countRow);
    page->addWidget(activity);

    // List card.
    auto *list = new QFrame(content);
    ui::Style::setComponent(list, ui::Component::Card);
    auto *listColumn = new QVBoxLayout(list);
    m_listTitle = new QLabel(list);
    m_listTitle->setObjectName(QStringLiteral("historyListTitle"));
    ui::Style::setTextRole(m_listTitle, ui::TextRole::TitleLarge);
    m_search = new QLineEdit(list);
    m_search->setObjectName(QStringLiteral("historySearch"));
    m_search->setClearButtonEnabled(true);
    // Each edit is passed to the state as it is typed; the state clears the field through
    // searchCleared, below.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_state->setSearchQuery(text); });
    m_reload = new QToolButton(list);
    m_reload->setObjectName(QStringLiteral("historyReload"));
    m_reload->setIconSize(QSize(22, 22));
    m_reload->setAutoRaise(true);
    connect(m_reload, &QToolButton::clicked, this, [this] { m_state->reload(); });
    m_reloadBusy = new ui::ProgressIndicator(18, 2.0, list);
    m_reloadBusy->setObjectName(QStringLiteral("historyReloadBusy"));
    m_filter = new QPushButton(list);
    m_filter->setObjectName(QStringLiteral("historyFilter"));
    ui::Style::setButtonVariant(m_filter, ui::ButtonVariant::Outlined);
    // As high as the search field beside it.
    m_filter->setStyleSheet(QStringLiteral("QPushButton { padding: 5px 16px; min-height: 20px; border-radius: 16px; }"));
    connect(m_filter, &QPushButton::clicked, this, [this] { showFilterDialog(); });

    m_header = new QGridLayout;
    m_header->setContentsMargins(0, 0, 0, 0);
    listColumn->addLayout(m_header);
    // Fills the grid once now; later calls only move the widgets when the form changes.
    arrangeHeader();
    // The header follows the width: on one line in the desktop form, the
    // title above the controls in the mobile form.
    if (auto *scope = ui::BreakpointScope::of(this))
        connect(scope, &ui::BreakpointScope::breakpointChanged, this, [this] { arrangeHeader(); });

    m_chips = new QWidget(list);
    m_chips->setObjectName(QStringLiteral("historyChips"));
    // Owned by m_chips and reached later only through m_chips->layout().
    new QHBoxLayout(m_chips);
    m_chips->layout()->setContentsMargins(0, 0, 0, 0);
    listColumn->addWidget(m_chips);

    // Holds only the row cards, so clearLayout and the reading-place walks see nothing but rows.
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    listColumn->addLayout(m_rows);

    m_pager = new QWidget(list);
    m_pager->setObjectName(QStringLiteral("historyPager"));
    new QHBoxLayout(m_pager);
    m_pager->layout()->setContentsMargins(0, 8, 0, 0);
    listColumn->addWidget(m_pager);
    page->addWidget(list);
    page->addStretch();

    connect(m_state, &TransactionsScreenState::changed, this, &TransactionsScreen::redraw);
    connect(m_state, &TransactionsScreenState::searchCleared, this, [this] {
        // The blocker keeps the clear from emitting textChanged, which would send an empty query
        // back to the state.
        const QSignalBlocker quiet(m_search);
        m_search->clear();
    });
    // Built and switched alike: the page's colours and texts, then what it
    // draws from its state.
    ui::followLook(this, [this] { applyLook(); });
    // With startNow false, the owner calls start() itself later.
    if (startNow)
        start();
}

// Rows, chips and pager take their colours and texts when they are built, so after the page's own
// widgets are set, redraw builds them again in the new look.
void TransactionsScreen::applyLook()
{
    const ui::Style &style = ui::Style::instance();
    const QColor error = style.color(ui::ColorRole::Error);
    m_errorBox->setStyleSheet(QStringLiteral("#historyError { background: %1; border: 1px solid %2; border-radius: 12px; }").arg(css(ui::withAlpha(error, 0.1)), css(error)));
    m_retry->setText(t("dashboard.retry"));
    m_retry->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(css(error)));
    m_errorIcon->setColor(error);
    m_activityTitle->setText(t("dashboard.transfer_activity"));
    m_activityIcon->setColor(style.color(ui::ColorRole::Primary));
    m_totalLabel->setText(t("dashboard.total"));
    m_listTitle->setText(t("dashboard.recent_transactions"));
    m_search->setPlaceholderText(t("dashboard.search"));
    m_reload->setIcon(materialIcon(QStringLiteral("refresh"), style.color(ui::ColorRole::OnSurfaceVariant)));
    m_reload->setToolTip(QStringLiteral("Reload transactions"));
    m_filter->setText(t("dashboard.filter"));
    m_filter->setIcon(materialIcon(QStringLiteral("filter_list"), style.color(ui::ColorRole::Primary)));
    redraw();
}

// Returns early while the form is unchanged, so repeated resizes cost nothing; m_headerNarrow
// starts empty, so the first call always lays out. Narrow: the title spans row 0 and the search,
// reload, busy and filter sit in row 1, columns 0 to 3. Wide: one row, with the title in column 0,
// the search in column 1 and the buttons in columns 2 to 4.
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
        // Undoes the fixed width of the wide form, since setFixedWidth set both the minimum and
        // the maximum.
        m_search->setMinimumWidth(0);
        m_search->setMaximumWidth(QWIDGETSIZE_MAX);
        m_header->addWidget(m_search, row, 0);
        // Column 1 holds the reload button in this form, so it gets no stretch and the search
        // takes the spare width.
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
    // The breakpoint connection is made only when a scope is found, so the form is also checked on
    // each resize.
    QWidget::resizeEvent(event);
    arrangeHeader();
}

void TransactionsScreen::start()
{
    m_state->initState();
}

// Takes a 1-based current page and a page count; it lists two pages on each side, clamped to the
// range, adds the first and last page, and puts 0 where pages are skipped. Current 6 of 10 gives
// 1, 0, 4, 5, 6, 7, 8, 0, 10; current 3 of 10 gives 1 to 5, 0, 10; a count of 0 is treated as 1
// and gives just 1.
QList<int> TransactionsScreen::pageButtons(int current, int total)
{
    const int t = std::max(1, total);
    const int start = std::clamp(current - 2, 1, t);
    const int end = std::clamp(current + 2, 1, t);
    QList<int> out;
    if (start > 1) {
        out.append(1);
        // A gap marker appears only when at least one page is skipped: with start 2 the list runs
        // 1, 2, … with no gap.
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

// Completed uses its own green, lighter in the dark theme; Pending is orange and Declined and
// Expired take the error colour, both at 80% alpha in the dark theme. Any other status gets the
// muted text colour without dimming.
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

// The error colour as it must read on its 10% tint once the expired row is dimmed.
QColor TransactionsScreen::expiredNoticeColor()
{
    const QColor error = ui::Style::instance().color(ui::ColorRole::Error);
    return dimmedRowText(error, ui::withAlpha(error, 0.1));
}

QColor TransactionsScreen::dimmedRowText(const QColor &color, const QColor &tint)
{
    // The row is a card on the list card: its tint lies on the row's card
    // colour, and the dimmed row on the list card's. Dimming rounds each
    // channel of the text and of its tint (by one step each, which costs up
    // to 0.1 of the ratio): the colour is chosen for 4.7:1 so that 4.5:1 is
    // what is drawn.
    const QColor card = ui::Style::instance().theme().card.background;
    return ui::readableThrough(ui::blend(color, card), ui::blend(tint, card), kExpiredRowOpacity, card, ui::kTextContrast + 0.2);
}

void TransactionsScreen::redraw()
{
    const TransactionsScreenState &s = *m_state;
    // A redraw of the page and filters already shown (a load that starts or
    // ends, a transfer that arrived, a switch of theme) keeps the place the
    // reader is at; the user's own move to another page or filter starts at
    // the top.
    const ListShown shown{s.currentPage(), s.searchQuery(), s.statusFilter(), s.targetFilter(), s.fromDate(), s.toDate()};
    const bool samePage = m_listShown == shown;
    // Taken before the rows are rebuilt, since it reads the row widgets shown now.
    const std::optional<ReadingPlace> place = samePage ? readingPlace() : std::nullopt;
    m_listShown = shown;
    m_loading->setVisible(s.isLoading());
    m_errorBox->setVisible(!s.isLoading() && s.errorMessage().has_value());
    // The text is set even when the box is hidden; with no message the placeholder is filled with
    // an empty string.
    m_errorText->setText(t("dashboard.failed_to_load", {s.errorMessage().value_or(QString())}));
    // A load that failed before any rows arrived knows no count: the page
    // never claims an empty history it could not read. The pager stays.
    const bool unknown = s.errorMessage().has_value() && s.transactions().isEmpty();
    m_totalCount->setText(unknown ? QStringLiteral("\u2013") : QString::number(s.transactions().size()));
    m_reload->setVisible(!s.isLoading());
    m_reload->setEnabled(!s.isLoading());
    m_reloadBusy->setVisible(s.isLoading());

    buildActiveFilterChips();
    clearLayout(m_rows);
    // Every row widget is built anew; none is reused from the earlier redraw.
    for (const TransactionView &row : s.pagedTransactions())
        m_rows->addWidget(buildTransactionItem(row));
    buildPaginationControls();
    // What was just added shows now, not a turn later: until then the
    // layouts leave it out and the page shrinks for that turn, which pulled
    // the scroll value back towards the top.
    for (QLayout *layout : {static_cast<QLayout *>(m_rows), m_chips->layout(), m_pager->layout()})
        showAddedWidgets(layout);
    // Same page with a saved place restores it; same page at the top leaves the bar where it is; a
    // different page or filter goes to the top.
    if (place)
        keepReadingPlace(*place);
    else if (!samePage)
        m_scroll->verticalScrollBar()->setValue(0);
}

// Returns nothing when the list is at the top. Otherwise it keeps the scroll value and the first
// visible row that is at least partly below the viewport's top edge, with that row's offset there
// (negative when it is cut off). When no row qualifies, rowId stays empty and only the raw value
// is kept.
std::optional<TransactionsScreen::ReadingPlace> TransactionsScreen::readingPlace() const
{
    const int value = m_scroll->verticalScrollBar()->value();
    if (value == 0)
        return std::nullopt;
    ReadingPlace place;
    place.scrollValue = value;
    for (int i = 0; i < m_rows->count(); ++i) {
        QWidget *row = m_rows->itemAt(i)->widget();
        if (!row || row->isHidden())
            continue;
        const int top = row->mapTo(m_scroll->viewport(), QPoint(0, 0)).y();
        // True when the row's bottom edge lies below the viewport's top, i.e. some of the row is
        // visible.
        if (top + row->height() > 0) {
            place.rowId = row->property("transactionId").toString();
            place.rowTop = top;
            break;
        }
    }
    return place;
}

void TransactionsScreen::keepReadingPlace(const ReadingPlace &place)
{
    // The page laid out at once, outer layouts first, then the scroll
    // area's range and the page's size, so that the row is found where it
    // will be painted.
    QWidget *content = m_scroll->widget();
    QList<QWidget *> widgets{content};
    widgets += content->findChildren<QWidget *>();
    for (QWidget *widget : widgets)
        if (QLayout *layout = widget->layout())
            layout->activate();
    QEvent request(QEvent::LayoutRequest);
    // Makes the scroll area recompute its scroll bar range now; without it, setValue below would
    // be clamped to the old, shorter range.
    QCoreApplication::sendEvent(m_scroll, &request);

    QScrollBar *bar = m_scroll->verticalScrollBar();
    if (!place.rowId.isEmpty()) {
        for (int i = 0; i < m_rows->count(); ++i) {
            QWidget *row = m_rows->itemAt(i)->widget();
            if (row && row->property("transactionId").toString() == place.rowId) {
                // Shifts by the row's new offset minus its old one: a row saved at -20 and now
                // found at 130 raises the value by 150, which puts it back at -20.
                bar->setValue(bar->value() + row->mapTo(m_scroll->viewport(), QPoint(0, 0)).y() - place.rowTop);
                return;
            }
        }
    }
    // When the row is no longer on the page, the raw value is restored; the scroll bar clamps it
    // to its current range.
    bar->setValue(place.scrollValue);
}

void TransactionsScreen::buildActiveFilterChips()
{
    const TransactionsScreenState &s = *m_state;
    clearLayout(m_chips->layout());
    // Hidden and left empty when no filter is active.
    m_chips->setVisible(s.hasActiveTxFilters());
    if (!s.hasActiveTxFilters())
        return;
    auto *row = static_cast<QHBoxLayout *>(m_chips->layout());
    if (s.statusFilter() != QLatin1String("All"))
        row->addWidget(chip(QStringLiteral("flag"), s.statusFilter(), m_chips));
    if (s.targetFilter() != QLatin1String("All"))
        row->addWidget(chip(QStringLiteral("swap_horiz"), s.targetFilter(), m_chips));
    if (s.fromDate())
        row->addWidget(chip(QStringLiteral("date_range"), QStringLiteral("From ") + dayText(*s.fromDate()), m_chips));
    if (s.toDate())
        row->addWidget(chip(QStringLiteral("event"), QStringLiteral("To ") + dayText(*s.toDate()), m_chips));
    if (!s.searchQuery().isEmpty())
        row->addWidget(chip(QStringLiteral("search"), QStringLiteral("\u201C") + s.searchQuery() + QStringLiteral("\u201D"), m_chips));
    auto *clear = new QPushButton(t("dashboard.clear_filters"), m_chips);
    clear->setObjectName(QStringLiteral("historyClearFilters"));
    ui::Style::setButtonVariant(clear, ui::ButtonVariant::Text);
    // The clear button is rebuilt with the chips and goes through the state's clearFilters.
    connect(clear, &QPushButton::clicked, this, [this] { m_state->clearFilters(); });
    row->addWidget(clear);
    row->addStretch();
}

// Builds one row card: the header band with the status badge, the party and time, up to five
// preview lines plus a "…" line, and for an Expired row a notice and dimming.
QWidget *TransactionsScreen::buildTransactionItem(const TransactionView &row)
{
    // Empty fields of the entry read as fixed fallback words.
    const auto text = [](const QString &value, const QString &fallback) { return !value.isEmpty() ? value : fallback; };
    const ui::Style &style = ui::Style::instance();
    const QColor muted = style.color(ui::ColorRole::OnSurfaceVariant);
    const QString status = text(row.status, QStringLiteral("Unknown"));
    const bool expired = status == QLatin1String("Expired");
    auto *card = new RowCard;
    card->setObjectName(QStringLiteral("historyRow"));
    // readingPlace and keepReadingPlace use this id to find the row again after a rebuild.
    card->setProperty("transactionId", row.id);
    ui::Style::setComponent(card, ui::Component::Card);
    // Rows stand on the list card: a thin outline tells them apart.
    card->setStyleSheet(QStringLiteral("#historyRow { border: 1px solid %1; border-radius: 12px; }").arg(css(style.color(ui::ColorRole::OutlineVariant))));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(14, 10, 14, 10);
    column->setSpacing(4);

    // Header band: the kind's icon on a tint, the title over the type, the
    // status badge.
    auto *header = new QHBoxLayout;
    header->setSpacing(10);
    auto *tile = new QWidget(card);
    tile->setObjectName(QStringLiteral("rowIconTile"));
    tile->setAttribute(Qt::WA_StyledBackground);
    tile->setFixedSize(32, 32);
    tile->setStyleSheet(QStringLiteral("#rowIconTile { background: %1; border-radius: 8px; }").arg(css(ui::withAlpha(style.color(ui::ColorRole::Primary), 0.12))));
    auto *tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    auto *kindIcon = new MaterialIcon(QStringLiteral("devices"), 18, tile);
    kindIcon->setObjectName(QStringLiteral("rowIcon"));
    kindIcon->setColor(style.color(ui::ColorRole::Primary));
    tileLayout->addWidget(kindIcon, 0, Qt::AlignCenter);
    header->addWidget(tile, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto *title = new QLabel(t("dashboard.device_transfer"), card);
    title->setObjectName(QStringLiteral("rowTitle"));
    ui::Style::setTextRole(title, ui::TextRole::TitleSmall);
    titles->addWidget(title);
    auto *type = new ui::PlainLabel(transferTypeLabel(text(row.type, QStringLiteral("Transfer"))), ui::TextRole::BodySmall, card);
    type->setObjectName(QStringLiteral("rowType"));
    ui::Style::setColorRole(type, ui::ColorRole::OnSurfaceVariant);
    titles->addWidget(type);
    header->addLayout(titles, 1);
    const QColor colour = statusColor(status, ui::darkTheme());
    auto *badge = new ui::PlainLabel(transferStatusLabel(status), card);
    badge->setObjectName(QStringLiteral("statusBadge"));
    badge->setProperty("statusColor", colour);
    // The status colours are fixed; as text they keep their hue and are
    // darkened (or lightened) just enough to read on their tint.
    // On an Expired row they read through the row's dimming as well.
    const QColor cardColor = style.theme().card.background;
    const QColor tint = ui::withAlpha(colour, 0.1);
    // An Expired row's badge colour is chosen to read through the row's opacity; other badges only
    // need to read on their tint over the card.
    badge->setProperty("textColor", expired ? dimmedRowText(colour, tint) : ui::readableOn(ui::blend(colour, cardColor), ui::blend(tint, cardColor)));
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; padding: 2px 8px; font-weight: bold; }")
                             .arg(css(badge->property("textColor").value<QColor>()), css(tint), css(ui::withAlpha(colour, 0.3))));
    header->addWidget(badge, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // Body: where it went, with the size and the time at the right.
    auto *infoRow = new QHBoxLayout;
    infoRow->setSpacing(8);
    auto *info = new ui::ElidedLabel(transferPartyLabel(text(row.display_info, QStringLiteral("Unknown"))));
    info->setObjectName(QStringLiteral("rowDisplayInfo"));
    infoRow->addWidget(iconLine(QStringLiteral("send"), info, muted, 16, card), 1);   // one line, cut with an ellipsis

    const QString payload = row.text_payload;
    QStringList lines;
    // Lines are trimmed and blank ones dropped before any test or count below.
    for (const QString &line : row.content_lines) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            lines.append(trimmed);
    }
    // A text transfer's lines are its text, whatever they look like: a
    // text such as "see notes.txt" is listed once, as a text. A file
    // transfer's stored names are files, also without a dot ("README"), as
    // in the details.
    const bool isText = row.is_text;
    // In a text transfer no line is a file. Otherwise a line is a file when it is a stored file
    // name or has a dot and at least 5 characters: "a.txt" is a file, "a.b" is not.
    const auto isFileLine = [isText, &row](const QString &line) {
        return !isText && (row.isStoredFileName(line) || (line.contains(QLatin1Char('.')) && line.size() >= 5));
    };
    bool listed = false;
    // listed tells whether the payload already appears among the lines as a text line, so that it
    // is not shown twice.
    if (!payload.isEmpty())
        for (const QString &line : lines)
            listed = listed || (!isFileLine(line) && line == payload);
    const QString fileIcon = QStringLiteral("attach_file");
    const QString textIcon = QStringLiteral("notes");
    struct PreviewLine {
        QString icon;
        QString line;     // cut with an ellipsis where it does not fit
        QString kept {};  // shown whole after the line
    };
    QList<PreviewLine> preview;
    const auto addLine = [&](const QString &line) { preview.append({isFileLine(line) ? fileIcon : textIcon, line}); };
    // Payload listed: up to five lines. Payload not listed: the payload first and up to four
    // lines, five in all. No payload: the lines are not shown; a text transfer shows one line with
    // the "text" fallback and a file transfer one summary line.
    if (!lines.isEmpty() && listed) {
        for (const QString &line : lines.mid(0, 5))
            addLine(line);
    } else if (!payload.isEmpty()) {
        preview.append({textIcon, payload});
        for (const QString &line : lines.mid(0, 4))
            addLine(line);
    } else if (isText) {
        preview.append({textIcon, text(row.text_payload, QStringLiteral("text"))});
    } else {
        // A file transfer without a text: one summary line, the files and
        // their total size (the more-items line below says when there are
        // more than five). Long names are cut, never the size.
        preview.append({fileIcon, text(row.files, QStringLiteral("file")),
                        QStringLiteral("\u2022 ") + text(row.size.value_or(QString()), QStringLiteral("0 B"))});
    }
    auto *when = new ui::PlainLabel(text(row.date, QStringLiteral("Unknown")) + QStringLiteral(" / ") + text(row.time, QStringLiteral("Unknown")), ui::TextRole::BodySmall, card);
    when->setObjectName(QStringLiteral("rowWhen"));
    ui::Style::setColorRole(when, ui::ColorRole::OnSurfaceVariant);
    infoRow->addWidget(when);
    column->addLayout(infoRow);

    auto *contents = new QVBoxLayout;
    contents->setSpacing(0);
    for (const PreviewLine &entry : preview) {
        auto *label = new ui::ElidedLabel(entry.line, ui::TextRole::BodyMedium);
        label->setObjectName(QStringLiteral("rowContent"));
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        QWidget *shown = iconLine(entry.icon, label, muted, 16, card);
        shown->setObjectName(QStringLiteral("rowContentLine"));
        if (!entry.kept.isEmpty()) {
            auto *kept = new ui::PlainLabel(entry.kept, ui::TextRole::BodyMedium, shown);
            kept->setObjectName(QStringLiteral("rowContentKept"));
            kept->setTextInteractionFlags(Qt::NoTextInteraction);
            // Right after the names, which give way when the line is short.
            auto *line = static_cast<QHBoxLayout *>(shown->layout());
            line->setStretchFactor(label, 0);
            line->addWidget(kept, 1);
        }
        contents->addWidget(shown);
    }
    // Counts all non-blank lines plus the payload when it was shown on its own line; above five,
    // the "…" line follows. For example, a payload not listed plus five lines makes six.
    const qsizetype items = row.content_lines.size() + (!payload.isEmpty() && !listed ? 1 : 0);
    if (items > 5) {
        auto *more = new QLabel(QStringLiteral("\u2026"));
        more->setObjectName(QStringLiteral("rowMore"));
        ui::Style::setColorRole(more, ui::ColorRole::OnSurfaceVariant);
        contents->addWidget(iconLine(QStringLiteral("more_horiz"), more, muted, 16, card));
    }
    column->addLayout(contents);
    // The notice text colour was derived for the same opacity the card is given below, so it stays
    // readable once dimmed.
    if (expired) {
        const QColor error = style.color(ui::ColorRole::Error);
        const QColor shown = expiredNoticeColor();
        auto *notice = new QLabel(QStringLiteral("This transfer has expired and is no longer available"));
        notice->setObjectName(QStringLiteral("rowExpired"));
        notice->setWordWrap(true);
        notice->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(shown)));
        QWidget *box = iconLine(QStringLiteral("access_time"), notice, shown, 16, card);
        box->setObjectName(QStringLiteral("rowExpiredNotice"));
        box->setAttribute(Qt::WA_StyledBackground);
        box->setStyleSheet(QStringLiteral("#rowExpiredNotice { background: %1; border-radius: 8px; }").arg(css(ui::withAlpha(error, 0.1))));
        box->layout()->setContentsMargins(8, 4, 8, 4);
        column->addWidget(box);
        // Disabled, the card gets no taps and no pointer cursor.
        card->setEnabled(false);
        auto *dim = new QGraphicsOpacityEffect(card);
        dim->setOpacity(kExpiredRowOpacity);
        card->setGraphicsEffect(dim);
    } else {
        card->setCursor(Qt::PointingHandCursor);
        QPointer<TransactionsScreen> self(this);
        // The row is copied into the handler because the reference does not outlive this call;
        // self guards against a tap after the page is gone.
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
    // Expired rows never open, even when this is called directly.
    if (row.status == QLatin1String("Expired"))
        return;
    TransactionDetailsDialog::open(this, row);
}

void TransactionsScreen::openTransaction(const QString &transferId)
{
    // The dialog opens once the coroutine has looked up the transfer; its task is not awaited
    // here.
    TransactionDetailsDialog::openById(this, transferId);
}

void TransactionsScreen::buildPaginationControls()
{
    const TransactionsScreenState &s = *m_state;
    auto *row = static_cast<QHBoxLayout *>(m_pager->layout());
    clearLayout(row);
    // At least one page, so an empty history still reads as page 1 of 1.
    const qint64 pages = std::max<qint64>(1, s.totalPages());
    auto *summary = new QLabel(t("dashboard.showing_page", {QString::number(s.pagedTransactions().size()), QString::number(s.totalCount()),
                                                            QString::number(s.currentPage() + 1), QString::number(pages)}),
                               m_pager);
    summary->setObjectName(QStringLiteral("pagerText"));
    row->addWidget(summary, 1);

    auto *previous = new QToolButton(m_pager);
    previous->setObjectName(QStringLiteral("pagerPrevious"));
    previous->setIcon(materialIcon(QStringLiteral("chevron_left"), ui::Style::instance().color(ui::ColorRole::OnSurface)));
    previous->setIconSize(QSize(22, 22));
    previous->setToolTip(QStringLiteral("Previous"));
    previous->setEnabled(s.hasPrevPage());
    connect(previous, &QToolButton::clicked, this, [this] { m_state->previousPage(); });
    row->addWidget(previous);

    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    // pageButtons takes ints, so the page count is held to INT_MAX before the cast.
    for (int number : pageButtons(int(s.currentPage() + 1), int(std::min<qint64>(pages, INT_MAX)))) {
        // 0 is pageButtons' gap marker and becomes a "…" label, not a button.
        if (number == 0) {
            auto *gap = new QLabel(QStringLiteral("\u2026"), m_pager);
            gap->setObjectName(QStringLiteral("pagerGap"));
            row->addWidget(gap);
            continue;
        }
        auto *button = new QPushButton(QString::number(number), m_pager);
        button->setObjectName(QStringLiteral("pagerPage"));
        button->setMinimumWidth(32);
        // The state counts pages from 0, the buttons from 1.
        const bool current = number == s.currentPage() + 1;
        button->setProperty("current", current);
        if (current) {
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; font-weight: bold; border-radius: 6px; padding: 4px; }")
                                      .arg(css(primary), css(ui::Style::instance().color(ui::ColorRole::OnPrimary))));
        } else {
            ui::Style::setButtonVariant(button, ui::ButtonVariant::Outlined);
        }
        // Passes the 1-based number shown on the button.
        connect(button, &QPushButton::clicked, this, [this, number] { m_state->goToPage(number); });
        row->addWidget(button);
    }

    auto *next = new QToolButton(m_pager);
    next->setObjectName(QStringLiteral("pagerNext"));
    next->setIcon(materialIcon(QStringLiteral("chevron_right"), ui::Style::instance().color(ui::ColorRole::OnSurface)));
    next->setIconSize(QSize(22, 22));
    next->setToolTip(QStringLiteral("Next"));
    next->setEnabled(s.hasNextPage());
    connect(next, &QToolButton::clicked, this, [this] { m_state->nextPage(); });
    row->addWidget(next);
}

} // namespace velmora::app
