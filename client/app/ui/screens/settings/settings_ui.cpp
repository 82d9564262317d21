/*
 * Shared helpers for the settings cards and dialogs: width tests against the top-level window,
 * dialog sizing, glyphs either taken from the form icon set or drawn from paths, and small
 * builders for labels, cards, headers, dialog buttons, centred messages and snacks. Tinted icons
 * and translated texts register a callback with ui::followLook, so they are redrawn on each theme
 * or language change. openDialog opens content in a dialogs::ModalDialog over an anchor, and
 * closeDialogOf finds the dialog holding a content widget and closes it with a result.
 */
#include "app/ui/screens/settings/settings_ui.h"

#include "platform/ui/busy_button.h"
#include "platform/ui/form_field.h"
#include "platform/ui/form_icons.h"
#include "app/utils/signin_errors.h"
#include "app/ui/widgets/otp_verification_widget.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/look.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::app::settings {

using ui::FormIcon;
using ui::formIcon;

int windowWidth(const QWidget *widget)
{
    // A null widget or one with no window gives 0, which every test below treats as the narrowest
    // case (mobile and compact).
    const QWidget *window = widget ? widget->window() : nullptr;
    return window ? window->width() : 0;
}

bool isMobileWindow(const QWidget *widget) { return windowWidth(widget) <= kMobileMaxWidth; }
bool isCompactWindow(const QWidget *widget) { return windowWidth(widget) < kCompactBelow; }
// isCompactWindow is strictly below kCompactBelow while this includes it, so a window of exactly
// that width has narrow fields but is not compact.
bool isNarrowFieldWindow(const QWidget *widget) { return windowWidth(widget) <= kCompactBelow; }

int fittingDialogWidth(const QWidget *anchor, int wanted)
{
    // 24 px of margin plus 24 px of padding on each side: 96 px in all.
    constexpr int kInsets = 2 * (24 + 24);
    // For example, wanting 500 in a 560-wide window gives min(500, 464) = 464. A window narrower
    // than 96 px gives 0 rather than a negative width.
    return std::max(0, std::min(wanted, windowWidth(anchor) - kInsets));
}

int dialogWidth(const QWidget *anchor, double fraction, int maximum, int minimum)
{
    // With fraction 0.5 and maximum 500, a 1400 window gives 700, clamped to 500, which fits in
    // 1304, so 500. A 700 window gives 350, which fits in 604, so 350. The minimum applies before
    // the fit, so the result can still fall below it.
    return fittingDialogWidth(anchor, std::min(maximum, std::max(minimum, int(windowWidth(anchor) * fraction))));
}

// A theme role, when set, wins over the fixed colour and is read on each call, so the colour
// follows the current theme.
QColor Tint::color() const { return m_role ? ui::themeColor(*m_role) : m_fixed; }

// Glyphs from the form set are returned as they come. The others are drawn on a transparent pixmap
// of twice the size at a device ratio of 2, which keeps them sharp on high-density screens; all
// coordinates are fractions of size.
QIcon glyph(Glyph which, const QColor &color, int size)
{
    switch (which) {
    case Glyph::Mail: return formIcon(FormIcon::Mail, color, size);
    case Glyph::Lock: return formIcon(FormIcon::Lock, color, size);
    case Glyph::Check: return formIcon(FormIcon::Check, color, size);
    case Glyph::Refresh: return formIcon(FormIcon::Refresh, color, size);
    case Glyph::Send: return formIcon(FormIcon::Send, color, size);
    case Glyph::Person: return formIcon(FormIcon::Person, color, size);
    default: break;
    }
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with size but never goes below 1.5: size 24 gives 2, and size 12 gives 1.5.
    QPen pen(color, std::max(1.5, size / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const qreal s = size;
    // The box is inset 15% on each side and is shared by the circle-based glyphs.
    const QRectF box(s * 0.15, s * 0.15, s * 0.7, s * 0.7);
    auto shield = [&] {
        QPainterPath path;
        path.moveTo(s * 0.5, s * 0.1);
        path.lineTo(s * 0.85, s * 0.25);
        path.cubicTo(s * 0.85, s * 0.6, s * 0.7, s * 0.8, s * 0.5, s * 0.9);
        path.cubicTo(s * 0.3, s * 0.8, s * 0.15, s * 0.6, s * 0.15, s * 0.25);
        path.closeSubpath();
        p.drawPath(path);
    };
    auto tick = [&] {
        p.drawPolyline(QPolygonF({QPointF(s * 0.35, s * 0.5), QPointF(s * 0.47, s * 0.62), QPointF(s * 0.67, s * 0.4)}));
    };
    switch (which) {
    case Glyph::Shield: shield(); break;
    case Glyph::Verified: shield(); tick(); break;
    case Glyph::Warning: {
        p.drawPolygon(QPolygonF({QPointF(s * 0.5, s * 0.12), QPointF(s * 0.9, s * 0.85), QPointF(s * 0.1, s * 0.85)}));
        p.drawLine(QPointF(s * 0.5, s * 0.38), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.72));
        break;
    }
    case Glyph::Error:
        p.drawEllipse(box);
        p.drawLine(QPointF(s * 0.5, s * 0.32), QPointF(s * 0.5, s * 0.55));
        p.drawPoint(QPointF(s * 0.5, s * 0.68));
        break;
    case Glyph::Login:
    case Glyph::Logout: {
        p.drawPolyline(QPolygonF({QPointF(s * 0.45, s * 0.15), QPointF(s * 0.15, s * 0.15), QPointF(s * 0.15, s * 0.85), QPointF(s * 0.45, s * 0.85)}));
        // The login shaft runs from 0.35 to 0.8 and the logout shaft from 0.45 to 0.9; the
        // arrowhead sits at the shaft's end in both.
        const qreal from = which == Glyph::Login ? 0.35 : 0.45, to = which == Glyph::Login ? 0.8 : 0.9;
        p.drawLine(QPointF(s * from, s * 0.5), QPointF(s * to, s * 0.5));
        const qreal head = which == Glyph::Login ? to : to;
        p.drawPolyline(QPolygonF({QPointF(s * (head - 0.15), s * 0.35), QPointF(s * head, s * 0.5), QPointF(s * (head - 0.15), s * 0.65)}));
        break;
    }
    case Glyph::Delete:
        p.drawRect(QRectF(s * 0.25, s * 0.3, s * 0.5, s * 0.58));
        p.drawLine(QPointF(s * 0.15, s * 0.22), QPointF(s * 0.85, s * 0.22));
        p.drawLine(QPointF(s * 0.4, s * 0.12), QPointF(s * 0.6, s * 0.12));
        break;
    case Glyph::Qr:
        for (const QPointF &at : {QPointF(0.15, 0.15), QPointF(0.6, 0.15), QPointF(0.15, 0.6)})
            p.drawRect(QRectF(s * at.x(), s * at.y(), s * 0.25, s * 0.25));
        p.drawRect(QRectF(s * 0.62, s * 0.62, s * 0.08, s * 0.08));
        p.drawRect(QRectF(s * 0.77, s * 0.77, s * 0.08, s * 0.08));
        break;
    case Glyph::Palette:
        p.drawEllipse(box);
        p.drawPoint(QPointF(s * 0.38, s * 0.38));
        p.drawPoint(QPointF(s * 0.6, s * 0.35));
        p.drawPoint(QPointF(s * 0.35, s * 0.6));
        break;
    case Glyph::CheckCircle:
        // A disc filled with the colour, then a white tick on top with a slightly thicker pen
        // (size / 10).
        p.setBrush(color);
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, std::max(1.5, size / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        tick();
        break;
    case Glyph::Circle:
        p.drawEllipse(box);
        break;
    case Glyph::Forward:
        p.drawLine(QPointF(s * 0.2, s * 0.5), QPointF(s * 0.8, s * 0.5));
        p.drawPolyline(QPolygonF({QPointF(s * 0.55, s * 0.25), QPointF(s * 0.8, s * 0.5), QPointF(s * 0.55, s * 0.75)}));
        break;
    // Any other value leaves the pixmap blank, giving a transparent icon.
    default: break;
    }
    return QIcon(pixmap);
}

// The caption and the centred field are stacked and added to the given column; the caller keeps
// the field to read the code.
CodeField *codeEntry(QBoxLayout *column, const QString &label, const QString &hint)
{
    auto *caption = new QLabel(label);
    caption->setAlignment(Qt::AlignCenter);
    auto *field = new CodeField;
    field->setMaxLength(CodeField::kLength);
    field->setPlaceholderText(hint);
    auto *entry = new QVBoxLayout;
    entry->setSpacing(6);
    entry->addWidget(caption);
    entry->addWidget(field, 0, Qt::AlignHCenter);
    column->addLayout(entry);
    return field;
}

QLabel *iconLabel(const QIcon &icon, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(icon.pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// The draw function runs again on each look change with the tint's colour at that moment; the
// label starts with an empty icon.
QLabel *tintedLabel(std::function<QIcon(const QColor &)> draw, Tint tint, int size)
{
    QLabel *label = iconLabel(QIcon(), size);
    ui::followLook(label, [label, draw = std::move(draw), tint, size] { label->setPixmap(draw(tint.color()).pixmap(size, size)); });
    return label;
}

QLabel *glyphLabel(Glyph which, Tint tint, int size, int glyphSize)
{
    return tintedLabel([which, glyphSize](const QColor &color) { return glyph(which, color, glyphSize); }, tint, size);
}

void addFieldGlyph(QLineEdit *edit, Glyph which, Tint tint, int size)
{
    // The icon sits at the leading edge; the returned action is the followLook context, so the
    // redraw lives as long as the icon.
    QAction *action = ui::addFieldIcon(edit, glyph(which, tint.color(), size), QLineEdit::LeadingPosition);
    ui::followLook(action, [action, which, tint, size] { action->setIcon(glyph(which, tint.color(), size)); });
}

// The key is kept as a raw pointer and looked up again on each look change, so it must outlive the
// label.
void translate(QLabel *label, const char *key)
{
    ui::followLook(label, [label, key] { label->setText(l10n::t(key)); });
}

void translate(QAbstractButton *button, const char *key)
{
    ui::followLook(button, [button, key] { button->setText(l10n::t(key)); });
}

void translate(ui::BusyButton *button, const char *key)
{
    // For a busy button the translation goes to its idle text rather than setText.
    ui::followLook(button, [button, key] { button->setIdleText(l10n::t(key)); });
}

QIcon headerIcon(Glyph which, dialogs::DialogTone tone)
{
    return glyph(which, dialogs::toneColor(tone), dialogs::kHeaderIconSize);
}

dialogs::ModalDialog *openDialog(QWidget *anchor, QWidget *content, bool dismissible)
{
    dialogs::ModalOptions options;
    options.barrierDismissible = dismissible;
    return dialogs::ModalDialog::open(anchor, content, options);
}

void closeDialogOf(QWidget *content, const QVariant &result)
{
    // Does nothing when the content is not inside a modal dialog.
    if (auto *dialog = dialogs::ModalDialog::of(content))
        dialog->close(result);
}

dialogs::ModalDialog *showCentredMessage(QWidget *anchor, const CentredMessage &message)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("centredMessage"));
    // At most 400 wide, shrunk to fit the window less its 96 px of insets.
    content->setFixedWidth(fittingDialogWidth(anchor, 400));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // A success message always uses Primary; otherwise the caller's tint colours both the icon and
    // the button.
    const Tint tone = message.isSuccess ? Tint(ui::ColorRole::Primary) : message.tone;
    column->addWidget(glyphLabel(message.glyph, tone, 48, 48), 0, Qt::AlignHCenter);
    auto *title = new QLabel(message.title);
    title->setObjectName(QStringLiteral("messageTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    ui::Style::setTextRole(title, ui::TextRole::TitleLarge);
    column->addWidget(title);
    auto *text = new QLabel(message.message);
    text->setObjectName(QStringLiteral("messageText"));
    // A message may carry a failure's text from the server: never markup.
    title->setTextFormat(Qt::PlainText);
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    auto *button = new QPushButton(message.button);
    button->setObjectName(QStringLiteral("messageButton"));
    button->setDefault(true);   // its one button: Return and Enter press it
    ui::Style::setButtonVariant(button, ui::ButtonVariant::Filled);
    if (!message.isSuccess)
        ui::followLook(button, [button, tone] {
            const QColor fill = tone.color();
            button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 18px; padding: 8px; }")
                                      .arg(fill.name(), ui::textOn(fill).name()));
        });
    column->addWidget(button);
    QObject::connect(button, &QPushButton::clicked, content, [content] { closeDialogOf(content); });
    // Opened as dismissible, so a click on the barrier also closes it.
    return openDialog(anchor, content, true);
}

void showSnack(const QWidget *anchor, const QString &text, Snack kind, ui::SnackSign sign)
{
    ui::SnackBars *bars = ui::SnackBars::of(anchor);
    // With no snack bar host for the anchor, the message is dropped without a trace.
    if (!bars)
        return;
    // Any kind other than Success or Failure shows as a plain snack.
    ui::SnackBar bar{text, kind == Snack::Success ? ui::SnackKind::Success
                           : kind == Snack::Failure ? ui::SnackKind::Failure
                                                    : ui::SnackKind::Plain};
    bar.sign = sign;
    bars->show(bar);
}

QString failureText(const std::exception &error) { return errorFullText(error); }

QWidget *cardFrame(QVBoxLayout **layout, QWidget *parent, std::optional<ui::ColorRole> frame)
{
    auto *card = new QWidget(parent);
    ui::Style::setComponent(card, ui::Component::Card);
    // A default name is given only when none is set; the border style below selects the card by
    // the name captured at this point.
    if (card->objectName().isEmpty())
        card->setObjectName(QStringLiteral("settingsCard"));
    // The optional border is 1 px in the theme colour with a 16 px radius, redrawn on each look
    // change.
    if (frame)
        ui::followLook(card, [card, name = card->objectName(), role = *frame] {
            card->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: 16px; }").arg(name, ui::themeColor(role).name()));
        });
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    // layout may be null when the caller does not need the card's column.
    if (layout)
        *layout = column;
    return card;
}

CardHeader cardHeader(QVBoxLayout *column, Glyph icon, Tint tint, const QString &title, const QString &description)
{
    // The glyph sits at the top beside the title and a wrapping description; both labels are
    // returned so callers can change their text later.
    CardHeader h;
    auto *row = new QHBoxLayout;
    row->addWidget(glyphLabel(icon, tint, 28), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    h.title = new QLabel(title);
    ui::Style::setTextRole(h.title, ui::TextRole::TitleLarge);
    texts->addWidget(h.title);
    h.description = new QLabel(description);
    h.description->setWordWrap(true);
    texts->addWidget(h.description);
    row->addLayout(texts, 1);
    column->addLayout(row);
    return h;
}

void DialogActions::setBusy(bool busy) const
{
    // A busy confirm also disables cancel, so the dialog cannot be cancelled through it while a
    // request runs.
    confirm->setBusy(busy);
    cancel->setEnabled(!busy);
}

DialogActions dialogActions(dialogs::DialogFrame *frame, const QString &cancelText, const QString &confirmText,
                            const QString &confirmName, ui::ButtonVariant confirm, ui::ButtonVariant cancel)
{
    DialogActions actions;
    // The frame creates the cancel button from its text, while confirm is built here as a
    // BusyButton so it can show progress; cancel always gets the name "cancel", and confirm gets
    // the caller's name.
    actions.cancel = frame->addButton(cancelText, cancel);
    actions.cancel->setObjectName(QStringLiteral("cancel"));
    actions.confirm = new ui::BusyButton(confirmText);
    actions.confirm->setObjectName(confirmName);
    frame->addButton(actions.confirm, confirm);
    return actions;
}

} // namespace velmora::app::settings
