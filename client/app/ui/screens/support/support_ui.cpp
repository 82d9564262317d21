/*
 * Helpers shared by the support screens. Ticket statuses and priorities map to a label, icon and
 * colour, times become relative text, and message text is stripped of the attachment-count note
 * and `[FILE_URLS:…]` marker, whose URLs can be parsed out separately. The file picker and clock
 * are process-wide hooks: `setFilePicker` and `setClock` replace them, and `pickFiles` and `now`
 * fall back to the shell dialog and the system clock. Opening an attachment first checks that it
 * belongs to the service's own storage. The rest builds widgets: form fields with length counters,
 * theme-following chips and tiles, `ClampedText`, and a lazily filled column that `clearLayout`
 * tears down.
 */
#include "app/ui/screens/support/support_ui.h"

#include "app/shell/app_shell.h"
#include "app/shell/desktop_links.h"
#include "app/services/support_ticket_service.h"
#include "platform/core/bidi_text.h"
#include "platform/core/clock.h"
#include "platform/l10n/localization.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/limited_text_edit.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPainter>
#include <QTextLayout>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>
#include <exception>

namespace velmora::app::support_ui {

using l10n::t;

namespace {

// A function-local static, so the hook exists on first use; it stays empty until `setFilePicker`,
// and an empty hook sends `pickFiles` to `AppShell::pickFiles`.
FilePicker &picker()
{
    static FilePicker p;
    return p;
}

// Returns the pointer by reference so `setClock` can replace it; null means `now()` reads
// `Clock::system()`.
Clock *&clockRef()
{
    static Clock *c = nullptr;
    return c;
}

} // namespace

// Matches are exact and case-sensitive. An unknown status keeps its own text as the label, with
// the icon of "open" and the colour of "closed".
StatusLook cardStatus(const QString &status)
{
    if (status == QLatin1String("open"))
        return {QStringLiteral("Open"), QStringLiteral("radio_button_unchecked"), QColor(0xFF2196F3)};
    if (status == QLatin1String("in_progress"))
        return {QStringLiteral("In Progress"), QStringLiteral("hourglass_empty"), QColor(0xFFFF9800)};
    if (status == QLatin1String("resolved"))
        return {QStringLiteral("Resolved"), QStringLiteral("check_circle_outline"), QColor(0xFF4CAF50)};
    if (status == QLatin1String("closed"))
        return {QStringLiteral("Closed"), QStringLiteral("highlight_off"), QColor(0xFF9E9E9E)};
    return {status, QStringLiteral("radio_button_unchecked"), QColor(0xFF9E9E9E)};
}

// The status is lowercased first, so "Resolved" matches. Resolved and closed get their own icons
// here; open and in_progress reuse the card look. An unknown status keeps its original text with
// the colour the card gives "open".
StatusLook conversationStatus(const QString &status)
{
    const QString lower = status.toLower();
    if (lower == QLatin1String("resolved"))
        return {QStringLiteral("Resolved"), QStringLiteral("check_circle"), QColor(0xFF4CAF50)};
    if (lower == QLatin1String("closed"))
        return {QStringLiteral("Closed"), QStringLiteral("cancel"), QColor(0xFF9E9E9E)};
    if (lower == QLatin1String("open") || lower == QLatin1String("in_progress"))
        return cardStatus(lower);
    return {status, QStringLiteral("radio_button_unchecked"), QColor(0xFF2196F3)};
}

// Priorities carry no icon. An unknown priority shows its own text in the colour that "medium"
// uses.
StatusLook priorityLook(const QString &priority)
{
    const QString lower = priority.toLower();
    if (lower == QLatin1String("low"))
        return {QStringLiteral("Low"), {}, QColor(0xFF4CAF50)};
    if (lower == QLatin1String("medium"))
        return {QStringLiteral("Medium"), {}, QColor(0xFFFF9800)};
    if (lower == QLatin1String("high"))
        return {QStringLiteral("High"), {}, QColor(0xFFF44336)};
    if (lower == QLatin1String("urgent"))
        return {QStringLiteral("Urgent"), {}, QColor(0xFF9C27B0)};
    return {priority, {}, QColor(0xFFFF9800)};
}

// Takes the first eight characters, or all of them for a shorter id. For example, "3fa85f64-5717"
// gives "3FA85F64".
QString shortTicketId(const QString &id)
{
    return id.left(8).toUpper();
}

// Checks the largest unit first and floors by integer division. For example, 90000 s gives 1 day,
// 4000 s gives 1 hour, 150 s gives 2 minutes, and 59 s gives just now. A time later than `now`
// gives a negative count and also lands on just now.
QString timeAgo(const std::optional<QDateTime> &createdAt, const QDateTime &now)
{
    const auto &time = createdAt;
    if (!time)
        return QString();
    const qint64 seconds = time->secsTo(now);
    if (seconds >= 86400)
        return t("support_tickets.days_ago", {QString::number(seconds / 86400)});
    if (seconds >= 3600)
        return t("support_tickets.hours_ago", {QString::number(seconds / 3600)});
    if (seconds < 60)
        return t("support_tickets.just_now");
    return t("support_tickets.minutes_ago", {QString::number(seconds / 60)});
}

// Uses fixed English text rather than translations. For example, 3599 s gives "59m ago" and 3600 s
// gives "1h ago". From a day on, it writes day/month/year without leading zeros.
QString chatTime(const std::optional<QDateTime> &createdAt, const QDateTime &now)
{
    const auto &time = createdAt;
    if (!time)
        return QString();
    const qint64 seconds = time->secsTo(now);
    if (seconds < 60)
        return QStringLiteral("Just now");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QStringLiteral("m ago");
    if (seconds < 86400)
        return QString::number(seconds / 3600) + QStringLiteral("h ago");
    // The date as written: a time with a zone gives its UTC date.
    const QDate date = time->timeSpec() == Qt::LocalTime ? time->date() : time->toUTC().date();
    return QStringLiteral("%1/%2/%3").arg(date.day()).arg(date.month()).arg(date.year());
}

// Splits on spaces only and takes the first letters of the first two words. For example, "  ada
// lovelace king" gives "AL", and an empty or blank name gives "U".
QString initials(const QString &name)
{
    const QStringList words = name.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("U");
    if (words.size() >= 2)
        return (words[0].left(1) + words[1].left(1)).toUpper();
    return words[0].left(1).toUpper();
}

// Both markers are removed wherever they appear. The non-greedy `.*?` stops at the first ']' and
// does not cross a line feed. Afterwards, each run of blank lines collapses to a single line feed,
// and the ends are trimmed.
QString cleanMessageText(const QString &text)
{
    static const QRegularExpression count(QStringLiteral("\\[Attachments: \\d+ file\\(s\\)\\]"));
    static const QRegularExpression urls(QStringLiteral("\\[FILE_URLS:.*?\\]"));
    static const QRegularExpression blankLines(QStringLiteral("\\n\\s*\\n"));
    QString out = text;
    out.remove(count);
    out.remove(urls);
    out.replace(blankLines, QStringLiteral("\n"));
    return out.trimmed();
}

// Reads only the first marker and splits its content on '|'. For example, "[FILE_URLS:a|b]" gives
// ["a", "b"], while a missing or empty marker gives an empty list.
QStringList parseFileUrlsFromMessage(const QString &text)
{
    static const QRegularExpression marker(QStringLiteral("\\[FILE_URLS:(.*?)\\]"));
    const auto match = marker.match(text);
    if (!match.hasMatch() || match.captured(1).isEmpty())
        return {};
    return match.captured(1).split(QLatin1Char('|'));
}

// The name is lowercased before the suffix test, so "photo.JPG" counts as an image.
bool isImageFile(const QString &fileName)
{
    const QString lower = fileName.toLower();
    for (const char *ext : {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg"})
        if (lower.endsWith(QLatin1String(ext)))
            return true;
    return false;
}

// Compares the text after the last dot. A name without a dot is compared whole, so "pdf" gets the
// PDF badge, while "backup.tar.gz" compares "gz" and gets FILE.
std::pair<QString, QColor> fileType(const QString &fileName)
{
    const QString lower = fileName.toLower();
    const qsizetype dot = lower.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot >= 0 ? lower.mid(dot + 1) : lower;
    if (ext == QLatin1String("pdf"))
        return {QStringLiteral("PDF"), QColor(0xFFF44336)};
    if (ext == QLatin1String("doc") || ext == QLatin1String("docx"))
        return {QStringLiteral("DOC"), QColor(0xFF2196F3)};
    if (ext == QLatin1String("xls") || ext == QLatin1String("xlsx"))
        return {QStringLiteral("XLS"), QColor(0xFF4CAF50)};
    if (ext == QLatin1String("ppt") || ext == QLatin1String("pptx"))
        return {QStringLiteral("PPT"), QColor(0xFFFF9800)};
    if (ext == QLatin1String("zip") || ext == QLatin1String("rar"))
        return {QStringLiteral("ZIP"), QColor(0xFF9C27B0)};
    if (ext == QLatin1String("txt"))
        return {QStringLiteral("TXT"), QColor(0xFF9E9E9E)};
    return {QStringLiteral("FILE"), QColor(0xFF757575)};
}

// An empty picker puts the shell's dialog back in use, since `pickFiles` tests the hook for
// emptiness.
void setFilePicker(FilePicker p)
{
    picker() = std::move(p);
}

// The name filters reach only the shell's dialog; a hook is called without them. Whatever optional
// the picker yields is passed through unchanged.
QCoro::Task<std::optional<QStringList>> pickFiles(QStringList nameFilters)
{
    auto picking = picker() ? picker()() : AppShell::pickFiles(nameFilters);
    std::optional<QStringList> paths = co_await picking;
    co_return paths;
}

// An exception from picking becomes a snack bar: `failureKey` is filled with the exception text
// and shown with the given kind. The bar appears only if `anchor` survived the wait, and the
// result is then nullopt.
QCoro::Task<std::optional<QStringList>> pickFilesOrSay(QPointer<QWidget> anchor, const char *failureKey, int kind, QStringList nameFilters)
{
    QString failure;
    try {
        auto picking = pickFiles(nameFilters);
        std::optional<QStringList> paths = co_await picking;
        co_return paths;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (anchor)
        snack(anchor, t(failureKey, {failure}), kind);
    co_return std::nullopt;
}

// The clock is not owned; the caller keeps it alive while it is set, and null returns to the
// system clock.
void setClock(Clock *c)
{
    clockRef() = c;
}

// Builds the time from epoch milliseconds as a local-time `QDateTime`, which `chatTime` then
// treats as local.
QDateTime now()
{
    return QDateTime::fromMSecsSinceEpoch((clockRef() ? *clockRef() : Clock::system()).epochMs());
}

// Does nothing when `SnackBars::of` finds no bar host for `anchor`. `kind` is cast straight to
// `ui::SnackKind`.
void snack(QWidget *anchor, const QString &text, int kind, int durationMs, std::optional<QColor> background)
{
    if (auto *bars = ui::SnackBars::of(anchor))
        bars->show(ui::SnackBar{text, static_cast<ui::SnackKind>(kind), background, durationMs, std::nullopt});
}

void openAttachment(QWidget *anchor, const QString &url)
{
    // Only files of the project's own attachment storage reach the system's
    // opener; an address a message's author wrote in stays unopened.
    if (!SupportTicketService::instance().isOwnAttachmentUrl(QUrl(url))) {
        snack(anchor, t("support_tickets.error_opening", {QStringLiteral("not a file of the support attachments")}), int(ui::SnackKind::Failure));
        return;
    }
    // The task is started and not awaited. It holds `anchor` as a `QPointer`, so a page closed
    // meanwhile gets no snack bar.
    auto opening = openAttachmentChecked(anchor, url);
    Q_UNUSED(opening);
}

QCoro::Task<void> openAttachmentChecked(QPointer<QWidget> anchor, QString url)
{
    // Said once the system has taken the file: in blue, an information (not
    // the orange of a warning); or, when it has no program for the file, the
    // failure.
    const QString opening = t("support_tickets.opening_file", {bidi::isolated(SupportTicketService::fileNameFromUrl(url))});
    // An optional rather than an empty string, so a failure whose exception text is empty still
    // counts as one.
    std::optional<QString> failure;
    try {
        auto checked = openUrlChecked(QUrl(url));
        co_await std::move(checked);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // The page may have been closed while the system handled the file; then nothing is said.
    if (!anchor)
        co_return;
    if (!failure) {
        // A notice lasting 4000 ms on the `kOpeningFileBlue` background, instead of the kind's own
        // colour.
        snack(anchor, opening, int(ui::SnackKind::Notice), 4000, kOpeningFileBlue);
        co_return;
    }
    snack(anchor, t("support_tickets.error_opening", {*failure}), int(ui::SnackKind::Failure));
}

// Plain text format, so markup inside user text is shown as typed rather than rendered.
QLabel *plainLabel(const QString &text)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Shows "length/max" and sets the same limit on the field. Only a `QLineEdit` or
// `ui::LimitedTextEdit` is counted; any other widget gets a counter that stays at "0/max". The
// connections use the counter as context, so they end when the counter is deleted.
QLabel *lengthCounter(QWidget *field, int maxLength, QWidget *parent)
{
    auto *counter = new ui::PlainLabel(QStringLiteral("0/%1").arg(maxLength), parent);
    counter->setObjectName(QStringLiteral("fieldCounter"));
    ui::Style::setTextRole(counter, ui::TextRole::BodySmall);
    counter->setAlignment(Qt::AlignRight | Qt::AlignTop);
    const auto count = [counter, maxLength](qsizetype length) { counter->setText(QStringLiteral("%1/%2").arg(length).arg(maxLength)); };
    if (auto *line = qobject_cast<QLineEdit *>(field)) {
        line->setMaxLength(maxLength);
        count(line->text().size());
        QObject::connect(line, &QLineEdit::textChanged, counter, [count](const QString &text) { count(text.size()); });
    } else if (auto *edit = qobject_cast<ui::LimitedTextEdit *>(field)) {
        // The field takes at most the limit, typed or pasted, and keeps
        // what it holds.
        edit->setMaxLength(maxLength);
        count(edit->length());
        QObject::connect(edit, &ui::LimitedTextEdit::lengthChanged, counter, count);
    }
    return counter;
}

// Stacks the title, the field, then a row of the error line (taking the spare width) and the
// counter, aligned to the top.
QWidget *fieldBlock(const QString &label, QWidget *field, int maxLength, QLabel *error)
{
    auto *box = new QWidget;
    auto *col = new QVBoxLayout(box);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(fieldTitle(label));
    col->addWidget(field);
    QLabel *counter = lengthCounter(field, maxLength, box);
    auto *under = new QHBoxLayout;
    under->addWidget(error, 1);
    under->addWidget(counter, 0, Qt::AlignTop);
    col->addLayout(under);
    return box;
}

QLabel *fieldTitle(const QString &text)
{
    auto *label = new ui::PlainLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    ui::Style::setColorRole(label, ui::ColorRole::OnSurfaceVariant);
    return label;
}

// Starts empty and wraps. The object name lets the form find the line and style it.
QLabel *errorLine(const QString &name)
{
    auto *label = new ui::PlainLabel;
    label->setObjectName(name);
    label->setWordWrap(true);
    ui::Style::setColorRole(label, ui::ColorRole::Error);
    return label;
}

// Picks the text colour against what the chip really shows: `color` at alpha 30/255, blended onto
// the theme colour of `under`.
QColor chipTextColor(const QColor &color, ui::ColorRole under)
{
    return ui::readableOn(color, ui::blend(ui::withAlpha(color, 30 / 255.0), ui::themeColor(under)));
}

// The Maximum horizontal policy keeps the chip at its hint width. The icon is left out when `icon`
// is empty, and the style sheet is keyed on the object name so its background does not cascade
// into the children.
QWidget *chip(const QString &icon, const QString &text, const QColor &color, const QString &name, ui::ColorRole under, bool bold, int iconSize)
{
    auto *box = new QFrame;
    box->setObjectName(name);
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(8, 2, 8, 2);
    row->setSpacing(4);
    MaterialIcon *symbol = nullptr;
    if (!icon.isEmpty()) {
        symbol = new MaterialIcon(icon, iconSize, box);
        symbol->setObjectName(QStringLiteral("chipIcon"));
        row->addWidget(symbol, 0, Qt::AlignVCenter);
    }
    auto *label = new ui::PlainLabel(text, box);
    label->setObjectName(QStringLiteral("chipText"));
    row->addWidget(label, 0, Qt::AlignVCenter);
    // What it stands on is a theme colour: the chip follows the theme.
    ui::followLook(box, [=] {
        box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 10px; }").arg(name, ui::Style::cssColor(ui::withAlpha(color, 30 / 255.0))));
        const QColor shown = chipTextColor(color, under);
        if (symbol)
            symbol->setColor(shown);
        label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent;%2 }").arg(shown.name(), bold ? QStringLiteral(" font-weight: 600;") : QString()));
    });
    return box;
}

// The tile is square, with a corner radius of a quarter of its size; for example, 40 gives 10px.
// The icon colour must meet `kControlContrast` against the tinted background.
QWidget *symbolTile(const QString &icon, const QColor &color, const QString &name, ui::ColorRole under, int size, int iconSize)
{
    auto *tile = new QFrame;
    tile->setObjectName(name);
    tile->setFixedSize(size, size);
    tile->setAttribute(Qt::WA_StyledBackground, true);
    auto *column = new QVBoxLayout(tile);
    column->setContentsMargins(0, 0, 0, 0);
    auto *symbol = new MaterialIcon(icon, iconSize, tile);
    symbol->setObjectName(name + QStringLiteral("Icon"));
    column->addWidget(symbol, 0, Qt::AlignCenter);
    ui::followLook(tile, [=] {
        const QColor tint = ui::withAlpha(color, 30 / 255.0);
        tile->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: %3px; }").arg(name, ui::Style::cssColor(tint)).arg(size / 4));
        symbol->setColor(ui::readableOn(color, ui::blend(tint, ui::themeColor(under)), ui::kControlContrast));
    });
    return tile;
}

// `maxLines` is raised to at least 1, which keeps the `m_maxLines - 1` index in `linesFor` valid.
// The height-for-width policy makes layouts ask the height for each width.
ClampedText::ClampedText(const QString &text, int maxLines, QWidget *parent) : QWidget(parent), m_text(text), m_maxLines(std::max(1, maxLines))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList ClampedText::linesFor(int width, bool *cut) const
{
    if (cut)
        *cut = false;
    if (width <= 0 || m_text.isEmpty())
        return {};
    // Line feeds as line separators: the layout breaks there.
    QString text = m_text;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> ranges;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ranges.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    const auto trimmedEnd = [](QString line) {
        while (!line.isEmpty() && (line.back().isSpace() || line.back() == QChar::LineSeparator))
            line.chop(1);
        return line;
    };
    QStringList lines;
    // With fewer lines than the limit, every line is kept.
    for (qsizetype i = 0; i < std::min<qsizetype>(ranges.size(), m_maxLines); ++i)
        lines << trimmedEnd(text.mid(ranges[i].first, ranges[i].second));
    if (ranges.size() > m_maxLines) {
        // The last line shown takes the rest of the text, cut where it
        // leaves the width.
        QString rest = text.mid(ranges[m_maxLines - 1].first);
        // Line separators become spaces, so the elided rest stays on a single drawn line.
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        lines.last() = fontMetrics().elidedText(rest, Qt::ElideRight, width);
        if (cut)
            *cut = true;
    }
    return lines;
}

// Measured at the current contents width, so the answer changes as the widget resizes.
bool ClampedText::isClamped() const
{
    bool cut = false;
    linesFor(contentsRect().width(), &cut);
    return cut;
}

// Reserves at least one line, even for empty text. For example, three lines at a spacing of 18
// with no margins give 54.
int ClampedText::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int lines = std::max<int>(1, int(linesFor(width - m.left() - m.right()).size()));
    return lines * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

// Each paragraph is measured unwrapped; one pixel is added and the result is capped at 480 before
// the margins. The height follows from that width.
QSize ClampedText::sizeHint() const
{
    // As wide as the longest paragraph, up to a column's width.
    int natural = 0;
    for (const QString &paragraph : m_text.split(QLatin1Char('\n')))
        natural = std::max(natural, fontMetrics().horizontalAdvance(paragraph));
    const QMargins m = contentsMargins();
    const int width = std::min(natural + 1, 480) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

// About six average characters wide and one line tall, plus the margins.
QSize ClampedText::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().averageCharWidth() * 6 + m.left() + m.right(), fontMetrics().lineSpacing() + m.top() + m.bottom()};
}

// Each line is drawn as a single line in its own row, one line spacing tall, so the painter never
// wraps it again.
void ClampedText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRect box = contentsRect();
    const int step = fontMetrics().lineSpacing();
    int y = box.top();
    for (const QString &line : shownLines()) {
        painter.drawText(QRect(box.left(), y, box.width(), step), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += step;
    }
}

void ClampedText::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The full text appears as a tooltip only while something is cut, and this is recomputed on
    // every resize.
    setToolTip(isClamped() ? ui::plainToolTip(m_text) : QString());
}

// Deletes the column's `LazyFill` first, so it stops inserting into the layout being emptied.
// Widgets are hidden at once and deleted later, so one whose signal led here is not destroyed
// during its own handler. Spacer items go with their layout item.
void clearLayout(QLayout *layout)
{
    if (QWidget *owner = layout->parentWidget())
        qDeleteAll(owner->findChildren<QObject *>(QStringLiteral("lazyFill"), Qt::FindDirectChildrenOnly));
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
}

namespace {

// The rest of a lazily filled column; it lives on the column's widget and
// builds ahead of the scroll position.
class LazyFill : public QObject {
public:
    // Parented to the column's widget, so it dies with the column and is found by name by
    // `clearLayout` and `fillLazily`. Widgets go in before the trailing stretch. Scrolling and
    // range changes trigger a fill, and the first fill runs right away.
    LazyFill(QScrollArea *scroll, QVBoxLayout *layout, int count, std::function<QWidget *(int)> build)
        : QObject(layout->parentWidget()), m_scroll(scroll), m_layout(layout), m_count(count), m_build(std::move(build))
    {
        setObjectName(QStringLiteral("lazyFill"));
        m_layout->addStretch(1);
        connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &LazyFill::fill);
        connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, &LazyFill::fill);
        fill();
    }

    void fill()
    {
        // Inserting widgets can change the scroll range and emit `rangeChanged` at once; this flag
        // stops that re-entry.
        if (m_filling)
            return;
        m_filling = true;
        // Down to one screenful below what is on screen.
        const int viewport = std::max(m_scroll->viewport()->height(), 1);
        // The target is the scroll value plus two viewport heights. For example, at value 0 with a
        // 600 px viewport, building stops once the built items pass 1200.
        const int wanted = m_scroll->verticalScrollBar()->value() + 2 * viewport;
        while (m_next < m_count && builtBottom() <= wanted) {
            // A null widget from `build` is skipped, but its index is still consumed.
            if (QWidget *w = m_build(m_next))
                m_layout->insertWidget(m_layout->count() - 1, w);
            ++m_next;
        }
        m_filling = false;
    }

private:
    // How far down the made widgets reach, by their own heights (the
    // column may not be laid out yet).
    int builtBottom() const
    {
        const int width = m_scroll->viewport()->width();
        int bottom = 0;
        // `count() - 1` leaves out the trailing stretch.
        for (int i = 0; i < m_layout->count() - 1; ++i)
            if (QWidget *w = m_layout->itemAt(i)->widget()) {
                // Uses height-for-width at the viewport's width where the widget supports it, else
                // the size hint, and adds the layout spacing for each widget.
                const int height = w->hasHeightForWidth() ? w->heightForWidth(width) : -1;
                bottom += (height > 0 ? height : w->sizeHint().height()) + m_layout->spacing();
            }
        return bottom;
    }

    QScrollArea *m_scroll;
    QVBoxLayout *m_layout;
    int m_count;
    std::function<QWidget *(int)> m_build;
    int m_next = 0;
    bool m_filling = false;
};

} // namespace

// Removes any earlier filler first, so only one feeds the layout. The layout must have a parent
// widget.
void fillLazily(QScrollArea *scroll, QVBoxLayout *layout, int count, std::function<QWidget *(int index)> build)
{
    qDeleteAll(layout->parentWidget()->findChildren<QObject *>(QStringLiteral("lazyFill"), Qt::FindDirectChildrenOnly));
    new LazyFill(scroll, layout, count, std::move(build));
}

// Uploads one file at a time, in order. A failed upload, thrown or returning an empty URL, is
// skipped without notice. The result counts the URLs handed to `onUploaded`; for example, three
// paths where the second fails give two calls and a result of 2.
QCoro::Task<int> uploadFiles(QStringList paths, bool chat, QPointer<QObject> guard, std::function<void(const QString &url)> onUploaded)
{
    int uploaded = 0;
    for (const QString &path : paths) {
        QString url;
        try {
            auto upload = SupportTicketService::instance().uploadAttachment(path, chat);
            url = co_await upload;
        } catch (const std::exception &) {
        }
        // Checked after every await, because the owner may be destroyed during an upload;
        // `onUploaded` is then never called again.
        if (!guard)
            co_return uploaded;
        if (url.isEmpty())
            continue;
        onUploaded(url);
        ++uploaded;
    }
    co_return uploaded;
}

} // namespace velmora::app::support_ui
