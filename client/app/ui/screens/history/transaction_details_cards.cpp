// The four cards of the details dialog: header (kind, status, ends),
// details, files and content (with their controls), and expiry.

#include "app/ui/screens/history/transaction_details_dialog.h"

#include "app/ui/screens/history/transaction_details_parts.h"
#include "app/ui/screens/history/transfer_labels.h"

#include "app/services/file_service.h"
#include "app/ui/widgets/material_icon.h"
#include "app/services/upload_service.h"
#include "platform/core/error.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/breakpoints.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>
#include <memory>

namespace velmora::app {

using l10n::t;
using l10n::tn;
using namespace details;

namespace {

// The object-name selector limits the style to this frame, so child QFrames such as the header's
// divider don't inherit the card's border and radius. Without a border colour, the outline-variant
// colour is used; with one, that colour tinted at 0.4.
QFrame *card(QWidget *parent, const QColor &border = QColor())
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("detailsCard"));
    const QColor background = cardBackground();
    frame->setStyleSheet(QStringLiteral("QFrame#detailsCard { background: %1; border-radius: 12px; border: 1px solid %2; }")
                             .arg(css(background), css(border.isValid() ? tint(border, 0.4) : ui::Style::instance().color(ui::ColorRole::OutlineVariant))));
    return frame;
}

QLabel *accentLabel(const QString &text, const QColor &accent, QWidget *parent, bool bold = true)
{
    // The text colour is the accent made readable on the card through onCard. Passing bold false
    // leaves the weight at the default.
    auto *label = new ui::PlainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("color: %1; %2").arg(css(onCard(accent)), bold ? QStringLiteral("font-weight: bold;") : QString()));
    return label;
}

// A glyph of the icon font in the accent colour.
MaterialIcon *accentIcon(const QString &name, const QColor &accent, QWidget *parent, int size = 18)
{
    auto *icon = new MaterialIcon(name, size, parent);
    icon->setColor(onCard(accent));
    return icon;
}

// An icon before a label, on one line.
QHBoxLayout *iconRow(MaterialIcon *icon, QWidget *label)
{
    // The icon keeps its own size, and the label takes all the remaining width through stretch 1.
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(icon, 0, Qt::AlignVCenter);
    row->addWidget(label, 1);
    return row;
}

} // namespace

void TransactionDetailsDialog::rebuild()
{
    // Every item is removed, including the stretch added last time; without this, cards and
    // stretches would pile up on each rebuild. A spacer item has no widget, and deleting its null
    // widget does nothing.
    while (QLayoutItem *item = m_cards->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The cards always come in this order, and the trailing stretch pushes them to the top.
    m_cards->addWidget(buildHeaderCard());
    m_cards->addWidget(buildDetailsCard());
    m_cards->addWidget(buildFilesCard());
    m_cards->addWidget(buildExpirationCard());
    m_cards->addStretch();
    // The dialog's height follows what its cards now hold.
    updateGeometry();
}

QWidget *TransactionDetailsDialog::buildHeaderCard()
{
    const auto &s = *m_state;
    const bool device = s.kind() == TransactionDetailsDialogState::Kind::Device;
    const QColor accent = device ? kBlue : kGreen;
    // A missing status becomes "Unknown". It matches none of the four names below, so it keeps the
    // neutral colour and the help glyph.
    const QString status = textOr(s.transaction().status, QStringLiteral("Unknown"));
    QColor statusColor = ui::Style::instance().color(ui::ColorRole::OnSurfaceVariant);
    // Glyphs of the icon font the dialog's controls use.
    QString statusGlyph = QStringLiteral("help");
    // Each branch sets the colour and the glyph together through the comma operator. Declined and
    // Expired share the error colour, and Pending and Expired share the schedule glyph.
    if (status == QLatin1String("Completed"))
        statusColor = onCard(kGreen), statusGlyph = QStringLiteral("check_circle");
    else if (status == QLatin1String("Pending"))
        statusColor = onCard(kOrange), statusGlyph = QStringLiteral("schedule");
    else if (status == QLatin1String("Declined"))
        statusColor = ui::themeColor(ui::ColorRole::Error), statusGlyph = QStringLiteral("cancel");
    else if (status == QLatin1String("Expired"))
        statusColor = ui::themeColor(ui::ColorRole::Error), statusGlyph = QStringLiteral("schedule");

    // The header card passes no border colour, so it gets the neutral outline.
    QFrame *frame = card(this);
    frame->setProperty("role", QStringLiteral("header"));
    auto *column = new QVBoxLayout(frame);
    auto *top = new QHBoxLayout;
    auto *tile = new QWidget(frame);
    tile->setObjectName(QStringLiteral("detailsKindTile"));
    tile->setAttribute(Qt::WA_StyledBackground);
    tile->setFixedSize(40, 40);
    // The kind tile is the accent at a light 0.14 tint, with the kind glyph centred on it at 22
    // pixels.
    tile->setStyleSheet(QStringLiteral("#detailsKindTile { background: %1; border-radius: 10px; }").arg(css(tint(accent, 0.14))));
    auto *tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    auto *kindIcon = accentIcon(device ? QStringLiteral("devices") : QStringLiteral("people"), accent, tile, 22);
    kindIcon->setObjectName(QStringLiteral("detailsKindIcon"));
    tileLayout->addWidget(kindIcon, 0, Qt::AlignCenter);
    top->addWidget(tile, 0, Qt::AlignVCenter);
    auto *kindTitle = accentLabel(device ? t("transaction_details.device_transfer") : t("transaction_details.friend_transfer"), accent, frame);
    kindTitle->setObjectName(QStringLiteral("detailsKind"));
    kindTitle->setProperty("accent", accent);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(kindTitle);
    const bool text = s.transaction().is_text;
    auto *subtitle = new QLabel(text ? t("client_custom.transaction_details.text_transfer") : t("transaction_details.file_transfer"), frame);
    subtitle->setObjectName(QStringLiteral("detailsSubtitle"));
    ui::Style::setColorRole(subtitle, ui::ColorRole::OnSurfaceVariant);
    titles->addWidget(subtitle);
    top->addLayout(titles, 1);
    auto *statusIcon = new MaterialIcon(statusGlyph, 18, frame);
    statusIcon->setObjectName(QStringLiteral("detailsStatusIcon"));
    statusIcon->setColor(statusColor);
    top->addWidget(statusIcon, 0, Qt::AlignVCenter);
    // The chip shows the translated label of the status, while the comparisons above use the raw
    // status text.
    auto *chip = accentLabel(transferStatusLabel(status), statusColor, frame);
    chip->setObjectName(QStringLiteral("detailsStatus"));
    chip->setProperty("statusColor", statusColor);
    top->addWidget(chip);
    column->addLayout(top);

    const auto fromTo = s.fromTo();
    // The label text and the name are joined with two spaces; an elided label keeps a long name
    // from widening the card.
    auto *from = new ui::ElidedLabel(t("transaction_details.from") + QStringLiteral("  ") + fromTo.from, frame);
    from->setObjectName(QStringLiteral("detailsFrom"));
    column->addLayout(iconRow(accentIcon(QStringLiteral("arrow_upward"), accent, frame), from));
    auto *line = new QFrame(frame);
    line->setObjectName(QStringLiteral("detailsDivider"));
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("#detailsDivider { background: %1; border: none; }").arg(css(ui::Style::instance().color(ui::ColorRole::OutlineVariant))));
    column->addWidget(line);
    auto *toRow = new QHBoxLayout;
    // The "to" row is built by hand rather than with iconRow because a recipients badge may follow
    // the name.
    auto *to = new ui::ElidedLabel(t("transaction_details.to") + QStringLiteral("  ") + fromTo.to, frame);
    to->setObjectName(QStringLiteral("detailsTo"));
    toRow->setSpacing(8);
    toRow->addWidget(accentIcon(QStringLiteral("arrow_downward"), accent, frame), 0, Qt::AlignVCenter);
    toRow->addWidget(to, 1);
    // A missing target count counts as one recipient, and the badge appears only from two up;
    // three targets give the recipients plural text for 3.
    const qint64 targets = s.transaction().target_count.value_or(1);
    if (targets > 1) {
        auto *badge = accentLabel(tn("transaction_details.recipients", targets), accent, frame);
        badge->setObjectName(QStringLiteral("detailsRecipients"));
        toRow->addWidget(badge);
    }
    column->addLayout(toRow);
    // Only declined and expired transfers get a note, in the error colour and not bold.
    if (status == QLatin1String("Declined") || status == QLatin1String("Expired")) {
        const bool declined = status == QLatin1String("Declined");
        const QColor error = ui::themeColor(ui::ColorRole::Error);
        auto *note = accentLabel(declined ? t("transaction_details.transfer_failed") : t("transaction_details.transfer_expired"), error, frame, false);
        note->setObjectName(QStringLiteral("detailsNote"));
        auto *noteIcon = accentIcon(declined ? QStringLiteral("error_outline") : QStringLiteral("access_time"), error, frame);
        noteIcon->setObjectName(QStringLiteral("detailsNoteIcon"));
        column->addLayout(iconRow(noteIcon, note));
    }
    return frame;
}

QWidget *TransactionDetailsDialog::buildDetailsCard()
{
    const auto &s = *m_state;
    const QColor accent = s.kind() == TransactionDetailsDialogState::Kind::Device ? kBlue : kGreen;
    QFrame *frame = card(this);
    auto *column = new QVBoxLayout(frame);
    column->addLayout(iconRow(accentIcon(QStringLiteral("info_outline"), accent, frame), accentLabel(t("transaction_details.title"), accent, frame)));
    const bool narrow = m_narrow;
    // The lambda captures by reference, which holds because it is called only within this method
    // while frame and column exist. Narrow windows give the captions 90 pixels instead of 120.
    const auto detailRow = [&](const QString &label, const QString &value, const char *name) {
        auto *row = new QHBoxLayout;
        auto *l = new QLabel(label, frame);
        l->setFixedWidth(narrow ? 90 : 120);
        ui::Style::setColorRole(l, ui::ColorRole::OnSurfaceVariant);
        // One line each, cut with an ellipsis (an id in the middle, so that
        // both of its ends stay readable): a long value never widens the card.
        auto *v = new ui::ElidedLabel(value, frame);
        v->setObjectName(QString::fromLatin1(name));
        // Only the id row is cut in the middle; the other rows keep the label's own elide mode.
        if (qstrcmp(name, "detailsId") == 0)
            v->setElideMode(Qt::ElideMiddle);
        row->addWidget(l);
        row->addWidget(v, 1);
        column->addLayout(row);
    };
    // A missing id, date or time shows "Unknown". A missing type falls back to "Transfer" before
    // it is translated.
    detailRow(t("transaction_details.transaction_id"), textOr(s.transaction().id, QStringLiteral("Unknown")), "detailsId");
    detailRow(t("transaction_details.type"), transferTypeLabel(textOr(s.transaction().type, QStringLiteral("Transfer"))), "detailsType");
    detailRow(t("transaction_details.date"), textOr(s.transaction().date, QStringLiteral("Unknown")), "detailsDate");
    detailRow(t("transaction_details.time"), textOr(s.transaction().time, QStringLiteral("Unknown")), "detailsTime");
    detailRow(t("transaction_details.total_size"), s.totalSize(), "detailsSize");
    return frame;
}

QWidget *TransactionDetailsDialog::buildFilesCard()
{
    TransactionDetailsDialogState &s = *m_state;
    const QColor accent = s.kind() == TransactionDetailsDialogState::Kind::Device ? kBlue : kGreen;
    QFrame *frame = card(this);
    frame->setProperty("role", QStringLiteral("contents"));
    auto *column = new QVBoxLayout(frame);
    // In the mobile form the lines stand closer, so that a tall narrow
    // window shows the cards of a transfer of eight files whole.
    if (m_narrow)
        column->setSpacing(2);
    auto *top = new QHBoxLayout;
    top->addLayout(iconRow(accentIcon(QStringLiteral("folder_open"), accent, frame), accentLabel(t("transaction_details.files_and_content"), accent, frame)), 1);

    const QList<ContentItem> files = s.fileItems();
    // The download-all control appears only when the state reports two or more file items, and its
    // label carries their count.
    if (files.size() >= 2) {
        // While the run goes on, the control shows the ring and the
        // "downloading" text in place of its label.
        const QColor shown = ui::readableOn(accent, ui::blend(tint(accent, 0.12), cardBackground()));
        auto *all = new ui::BusyButton(t("transaction_details.download_all_count", {QString::number(files.size())}), frame);
        all->setObjectName(QStringLiteral("downloadAll"));
        all->setIcon(materialIcon(QStringLiteral("download"), shown));
        all->setIconSize(QSize(16, 16));
        all->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 12px; padding: 4px 10px; font-weight: 500; }")
                               .arg(css(shown), css(tint(accent, 0.12))));
        all->ring()->setColor(shown);
        all->setBusyText(t("transaction_details.downloading"));
        // The busy look reflects the state at the moment the card is built.
        all->setBusy(s.isDownloadingAll());
        // The button's slot holds only a guarded pointer, so a click after the state is gone does
        // nothing. The file list is captured by value as it was at build time.
        QPointer<TransactionDetailsDialogState> state = m_state;
        connect(all, &QPushButton::clicked, this, [state, files] {
            if (state) {
                // The download task is started and not awaited; the slot returns at once.
                auto running = state->downloadAllFiles(files);
                Q_UNUSED(running);
            }
        });
        top->addWidget(all);
    }
    column->addLayout(top);

    QPointer<TransactionDetailsDialogState> state = m_state;
    // Builds one content line. A payload line is always treated as text, whatever the state would
    // say of the item.
    const auto itemLine = [&](const ContentItem &item, bool payloadLine) {
        auto *row = new QWidget(frame);
        row->setObjectName(QStringLiteral("contentLine"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        const bool text = payloadLine || m_state->isTextItem(item);
        // A line is an image only when it isn't text and its name passes the state's image check;
        // everything else is a plain file.
        const bool image = !text && TransactionDetailsDialogState::isImageFile(item.text);
        const QString kind = text ? QStringLiteral("text") : image ? QStringLiteral("image") : QStringLiteral("file");
        row->setProperty("kind", kind);
        auto *kindIcon = accentIcon(text ? QStringLiteral("notes") : image ? QStringLiteral("image") : QStringLiteral("attach_file"), accent, row);
        kindIcon->setObjectName(QStringLiteral("contentIcon"));
        layout->addWidget(kindIcon, 0, Qt::AlignVCenter);
        // A text wraps; a file's name stays on one line, cut in the middle so
        // that its extension shows.
        QLabel *label = nullptr;
        if (text) {
            label = new ui::PlainLabel(item.text, row);
            label->setWordWrap(true);
        } else {
            auto *name = new ui::ElidedLabel(item.text, row);
            name->setElideMode(Qt::ElideMiddle);
            label = name;
        }
        label->setObjectName(QStringLiteral("contentText"));
        layout->addWidget(label, 1);
        auto *control = new QToolButton(row);
        control->setObjectName(QStringLiteral("contentControl"));
        control->setAutoRaise(true);
        // Glyphs of the icon font: the text fonts have no copy symbol.
        control->setIcon(materialIcon(text ? QStringLiteral("content_copy") : image ? QStringLiteral("save_alt") : QStringLiteral("download"), onCard(accent)));
        control->setToolTip(text ? QStringLiteral("Copy text") : image ? QStringLiteral("Save image") : ui::plainToolTip(QStringLiteral("Download ") + item.text));
        // The connection belongs to the row, so it goes away with the row on the next rebuild. The
        // item is captured by value so the slot doesn't depend on the list it came from.
        connect(control, &QToolButton::clicked, row, [state, item, text, image] {
            if (!state)
                return;
            if (text) {
                auto copying = state->copyText(item.text);
                Q_UNUSED(copying);
            } else if (image) {
                // The item's position goes with its name, so two items with the same name stay
                // distinct. The payload line's position of -1 never reaches here, because that
                // line is text.
                auto saving = state->saveImage(item.text, item.position);
                Q_UNUSED(saving);
            } else {
                auto downloading = state->downloadFile(item.text, item.position);
                Q_UNUSED(downloading);
            }
        });
        layout->addWidget(control);
        column->addWidget(row);
    };
    bool hasText = false;
    // items() also reports through hasText whether any of them is text, which decides below
    // whether the payload gets its own line.
    const QList<ContentItem> all = s.items(&hasText);
    const QString payload = s.transaction().text_payload;
    const auto listItems = [&] {
        // Without show-all, at most ten lines are listed. For example, 14 items give 10 lines and
        // a button for the 4 more.
        const qsizetype shown = s.showAllItems() ? all.size() : std::min<qsizetype>(10, all.size());
        for (qsizetype i = 0; i < shown; ++i)
            itemLine(all.at(i), false);
        if (!s.showAllItems() && all.size() > 10) {
            auto *more = new QPushButton(tn("transaction_details.more_items", all.size() - 10), frame);
            more->setObjectName(QStringLiteral("moreItems"));
            ui::Style::setButtonVariant(more, ui::ButtonVariant::Text);
            // The click only sets the flag in the state; the longer list appears when the cards
            // are built again.
            connect(more, &QPushButton::clicked, this, [state] {
                if (state)
                    state->setShowAllItems();
            });
            column->addWidget(more, 0, Qt::AlignLeft);
        }
    };
    // If the items already hold text, the payload gets no line of its own. Otherwise the payload,
    // if any, comes first with the items after it. With neither, an italic "no content" line is
    // shown.
    if (!all.isEmpty() && hasText) {
        listItems();
    } else if (!payload.isEmpty()) {
        itemLine({payload, -1}, true);
        if (!all.isEmpty())
            listItems();
    } else if (!all.isEmpty()) {
        listItems();
    } else {
        auto *none = new QLabel(t("transaction_details.no_content"), frame);
        none->setObjectName(QStringLiteral("noContent"));
        QFont italic = none->font();
        italic.setItalic(true);
        none->setFont(italic);
        ui::Style::setColorRole(none, ui::ColorRole::OnSurfaceVariant);
        column->addWidget(none);
    }
    return frame;
}

QWidget *TransactionDetailsDialog::buildExpirationCard()
{
    const auto &s = *m_state;
    // The expiry state supplies the colour, glyph and text together; its colour also tints the
    // card's border, the icon and both labels.
    const auto state = s.expiryState();
    QFrame *frame = card(this, state.color);
    frame->setProperty("role", QStringLiteral("expiry"));
    auto *column = new QVBoxLayout(frame);
    auto *stateIcon = accentIcon(state.icon, state.color, frame);
    stateIcon->setObjectName(QStringLiteral("expiryIcon"));
    column->addLayout(iconRow(stateIcon, accentLabel(t("transaction_details.file_expiration"), state.color, frame)));
    auto *stateText = accentLabel(state.text, state.color, frame);
    stateText->setObjectName(QStringLiteral("expiryState"));
    stateText->setProperty("stateColor", state.color);
    column->addWidget(stateText);
    // The expiry moment is formatted by the state's date helper and placed into the translated
    // sentence.
    auto *at = new ui::PlainLabel(t("transaction_details.expires_at", {TransactionDetailsDialogState::formatDate(s.expiry())}), frame);
    at->setObjectName(QStringLiteral("expiryAt"));
    column->addWidget(at);
    // The footnote uses the plural form for the number of history days.
    auto *foot = new QLabel(tn("transaction_details.files_expire_after", s.historyDays()), frame);
    foot->setObjectName(QStringLiteral("expiryFootnote"));
    QFont italic = foot->font();
    italic.setItalic(true);
    foot->setFont(italic);
    column->addWidget(foot);
    return frame;
}

} // namespace velmora::app
