/*
 * Builds the send screen's custom-painted widgets: a two-step header, a drop zone for local files,
 * an empty placeholder box, picked-file rows, selectable device tiles, a grid that lays those
 * tiles out, and the upload progress dialog. Animated looks come from ui::Tween objects created by
 * followingLook. They share SendScreenState's clock and repaint their owner on each value change,
 * so each paintEvent reads the current tween values. UploadModalView is driven by refresh() with
 * UploadModalSnapshot values and keeps the last one, so applyLook can rebuild the rows after a
 * theme change.
 */
#include "app/ui/screens/send/send_widgets.h"

#include "app/ui/widgets/device_visuals.h"
#include "app/ui/widgets/material_icon.h"
#include "platform/core/bidi_text.h"
#include "platform/l10n/localization.h"
#include "platform/ui/elided_label.h"
#include "platform/ui/animation_controller.h"
#include "platform/ui/look.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::app {

using l10n::t;
using l10n::tn;
using ui::ColorRole;
using ui::Style;
using ui::darkTheme;
using ui::themeColor;
using ui::withAlpha;

namespace {

// Fixed green and blue, independent of the theme, used for online status, success and in-progress
// states. Where they colour text they are passed through ui::readableOn first.
const QColor kGreen(0x4C, 0xAF, 0x50);
const QColor kBlue(0x21, 0x96, 0xF3);

// Returns an empty list when the mime data is null, has no URLs, or has only non-local URLs. The
// drop zone's drag-enter handler relies on that emptiness to refuse a drag.
QStringList localFiles(const QMimeData *mime)
{
    QStringList out;
    if (!mime || !mime->hasUrls())
        return out;
    for (const QUrl &url : mime->urls())
        if (url.isLocalFile())
            out.append(url.toLocalFile());
    return out;
}

void drawElided(QPainter &p, const QRectF &box, const QString &text, int flags)
{
    // The box width is truncated to whole pixels for eliding, so a 140.7 px box elides to 140 px.
    p.drawText(box, flags, p.fontMetrics().elidedText(text, Qt::ElideRight, int(box.width())));
}

// Linear mix of each channel, alpha included: t = 0 gives `from`, t = 1 gives `to`. For example,
// red 0.2 to 1.0 at t = 0.25 gives 0.4.
QColor blend(const QColor &from, const QColor &to, double t)
{
    const auto mix = [t](double a, double b) { return a + (b - a) * t; };
    return QColor::fromRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                            float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
}

// A look that follows a state of the widget over `ms`, redrawing it as it
// moves.
ui::Tween *followingLook(QWidget *owner, int ms, double initial)
{
    // The tween is parented to the owner, so it is destroyed with it.
    auto *tween = new ui::Tween(ms, initial, SendScreenState::clock(), owner);
    // Each value change repaints the owner, which is why the paint handlers only read value() and
    // need no timers of their own.
    QObject::connect(tween, &ui::Tween::valueChanged, owner, qOverload<>(&QWidget::update));
    return tween;
}

// Takes the font by value, so the widget's own font is left untouched.
QFont sized(QFont f, int px, QFont::Weight weight = QFont::Normal)
{
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

} // namespace

// ---------------------------------------------------------------- stepper

StepperHeader::StepperHeader(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("stepperHeader"));
    setFixedHeight(92);
    // The first marker starts fully grown and the connector empty, so the header first shows step
    // 0 as current without animating.
    m_grow[0] = followingLook(this, kMarkerMs, 1.0);
    m_grow[1] = followingLook(this, kMarkerMs, 0.0);
    m_fill = followingLook(this, kConnectorMs, 0.0);
}

// Only two markers exist. Step 0 grows marker 0, and step 1 grows marker 1, shrinks marker 0 and
// fills the connector. A step of 2 or more grows neither marker and fills the connector; a
// negative step grows none and leaves it empty.
void StepperHeader::setStep(int step)
{
    m_step = step;
    for (int i = 0; i < 2; ++i)
        m_grow[i]->setTarget(i == step ? 1.0 : 0.0);
    m_fill->setTarget(step > 0 ? 1.0 : 0.0);
    update();
}

double StepperHeader::markerGrowth(int i) const { return m_grow[i]->value(); }

double StepperHeader::connectorFill() const { return m_fill->value(); }

// At step 1, marker 0 is "done" and marker 1 is "current"; at step 0, marker 1 is "pending".
QString StepperHeader::markerState(int i) const
{
    if (i < m_step)
        return QStringLiteral("done");
    return i == m_step ? QStringLiteral("current") : QStringLiteral("pending");
}

void StepperHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor primary = themeColor(ColorRole::Primary);
    // A step not yet reached: its label and icon in the theme's muted text
    // colour, which reads on the page (a faded text colour did not).
    const QColor muted = themeColor(ColorRole::OnSurfaceVariant);
    // Marker radius 22, marker centres at y = 30, and each marker sits 70 px in from its side
    // edge.
    const qreal r = 22;
    const qreal cy = 30;
    const qreal x0 = 70, x1 = width() - 70;
    // Connector.
    const QRectF bar(x0 + r + 12, cy - 2, x1 - x0 - 2 * r - 24, 4);
    p.setPen(Qt::NoPen);
    // The connector fades from a faint text colour to primary as the fill tween moves toward 1.
    p.setBrush(blend(withAlpha(themeColor(ColorRole::OnSurface), 0.15), primary, connectorFill()));
    p.drawRoundedRect(bar, 2, 2);
    const QString labels[] = {t("send.content"), t("send.recipients")};
    const QString icons[] = {QStringLiteral("description"), QStringLiteral("people_outline")};
    for (int i = 0; i < 2; ++i) {
        const QString state = markerState(i);
        const bool current = state == QLatin1String("current");
        const qreal cx = i == 0 ? x0 : x1;
        const double grown = markerGrowth(i);
        // Growth enlarges the marker by up to 5%, so the radius goes from 22 to 23.1 at full
        // growth.
        const qreal rr = r * (1.0 + 0.05 * grown);
        const QColor color = state == QLatin1String("pending") ? muted : primary;
        // The halo is drawn only while a marker has some growth, at 18% alpha scaled by growth,
        // and shifted 2 px down.
        if (grown > 0) {
            p.setBrush(withAlpha(primary, 0.18 * grown));
            p.drawEllipse(QPointF(cx, cy + 2), rr + 5, rr + 5);
        }
        p.setBrush(state == QLatin1String("pending") ? withAlpha(themeColor(ColorRole::OnSurface), 0.08) : color);
        p.drawEllipse(QPointF(cx, cy), rr, rr);
        const QColor iconColor = state == QLatin1String("pending") ? muted : themeColor(ColorRole::OnPrimary);
        // A done marker shows a check in place of its step icon.
        paintMaterialIcon(p, QRectF(cx - 12, cy - 12, 24, 24), state == QLatin1String("done") ? QStringLiteral("check") : icons[i], iconColor);
        p.setFont(sized(font(), 13, current ? QFont::Bold : QFont::Medium));
        p.setPen(state == QLatin1String("pending") ? muted : themeColor(ColorRole::OnSurface));
        // Each label gets a 140 px box centred under its marker, starting 6 px below the grown
        // circle.
        p.drawText(QRectF(cx - 70, cy + rr + 6, 140, 20), Qt::AlignHCenter | Qt::AlignTop, labels[i]);
        p.setPen(Qt::NoPen);
    }
}

// ---------------------------------------------------------------- drop zone

DropZone::DropZone(QWidget *parent) : QWidget(parent), m_outline(followingLook(this, kOutlineMs, 0.0))
{
    // No size is set here; the zone only paints an outline and handles drags over whatever area
    // its parent gives it.
    setObjectName(QStringLiteral("dropZone"));
    setAcceptDrops(true);
    setCursor(Qt::PointingHandCursor);
}

// Callers drive this from the dragEntered/dragLeft signals. The outline then fades in or out
// through its tween, and the cursor switches at once.
void DropZone::setDragging(bool dragging)
{
    m_dragging = dragging;
    setCursor(dragging ? Qt::DragCopyCursor : Qt::PointingHandCursor);
    m_outline->setTarget(dragging ? 1.0 : 0.0);
    update();
}

double DropZone::outline() const { return m_outline->value(); }

// Refusing a drag with no local file means Qt sends this widget no move or drop events for it.
void DropZone::dragEnterEvent(QDragEnterEvent *event)
{
    if (localFiles(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    emit dragEntered();
}

// Once a drag has been accepted on enter, every move over the zone is accepted.
void DropZone::dragMoveEvent(QDragMoveEvent *event)
{
    event->acceptProposedAction();
}

// dragLeft is emitted on every leave, so listeners can clear the dragging look.
void DropZone::dragLeaveEvent(QDragLeaveEvent *event)
{
    event->accept();
    emit dragLeft();
}

// The paths are read before accepting. A drop with no local paths is still accepted, but only
// dragLeft is emitted.
void DropZone::dropEvent(QDropEvent *event)
{
    const QStringList paths = localFiles(event->mimeData());
    event->acceptProposedAction();
    // The leave comes first, as a drag that ends over the zone leaves it.
    emit dragLeft();
    if (!paths.isEmpty())
        emit filesDropped(paths);
}

void DropZone::paintEvent(QPaintEvent *)
{
    // At zero strength nothing is painted, so the idle zone is transparent over its parent.
    const double strength = outline();
    if (strength <= 0)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline alpha follows the tween fully; the fill only reaches 5% at full strength.
    p.setPen(QPen(withAlpha(themeColor(ColorRole::Primary), strength), 2));
    p.setBrush(withAlpha(themeColor(ColorRole::Primary), 0.05 * strength));
    // Inset by 1 px so the 2 px pen is not clipped at the widget edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
}

// ---------------------------------------------------------------- empty box

EmptyDropBox::EmptyDropBox(bool compact, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emptyDropBox"));
    setCompact(compact);
    setCursor(Qt::PointingHandCursor);
}

void EmptyDropBox::setCompact(bool compact)
{
    // The compact flag only picks the height; paintEvent chooses its compact layout from the
    // measured height (below 120), not from this flag.
    setFixedHeight(compact ? kCompactHeight : kHeight);
}

void EmptyDropBox::setScale(double scale)
{
    // Skips the repaint when the scale is effectively unchanged.
    if (qFuzzyCompare(scale, m_scale))
        return;
    m_scale = scale;
    update();
}

void EmptyDropBox::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF full = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(withAlpha(themeColor(ColorRole::Primary), 0.35), 1.5, Qt::DashLine));
    p.setBrush(withAlpha(themeColor(ColorRole::Primary), 0.04));
    p.drawRoundedRect(full, 14, 14);
    // The dashed border is drawn before this transform, so only the icon and texts scale, around
    // the box centre.
    p.translate(full.center());
    p.scale(m_scale, m_scale);
    p.translate(-full.center());
    const bool compact = height() < 120;
    const qreal iconSide = compact ? 30 : 40;
    // The icon plus two text lines (about 40 px) are centred as one block. With a 100 px height
    // the centre is 50 and the icon is 30, so top = 50 − 35 = 15.
    const qreal top = full.center().y() - (iconSide + 40) / 2;
    paintMaterialIcon(p, QRectF(full.center().x() - iconSide / 2, top, iconSide, iconSide), QStringLiteral("cloud_upload"),
                      themeColor(ColorRole::Primary));
    p.setPen(themeColor(ColorRole::Primary));
    p.setFont(sized(font(), compact ? 14 : 15, QFont::Bold));
    drawElided(p, QRectF(full.left() + 12, top + iconSide + 4, full.width() - 24, 20), t("send.tap_to_select"), Qt::AlignHCenter);
    p.setPen(themeColor(ColorRole::OnSurfaceVariant));
    p.setFont(sized(font(), 12));
    drawElided(p, QRectF(full.left() + 12, top + iconSide + 24, full.width() - 24, 18), t("send.drag_drop"), Qt::AlignHCenter);
}

void EmptyDropBox::mouseReleaseEvent(QMouseEvent *event)
{
    // Emits only for a left-button release inside the box, so pressing and dragging off cancels
    // the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked();
}

// ---------------------------------------------------------------- file row

FileRow::FileRow(SelectedFileEntryPtr entry, QWidget *parent) : QWidget(parent), m_entry(std::move(entry))
{
    setObjectName(QStringLiteral("fileRow"));
    setFixedHeight(64);
    auto *row = new QHBoxLayout(this);
    // The layout holds only a stretch and the remove button. Everything else is painted, and the
    // 10 px right margin keeps the button off the border.
    row->setContentsMargins(0, 0, 10, 0);
    row->addStretch(1);
    auto *remove = new QToolButton(this);
    remove->setObjectName(QStringLiteral("removeFile"));
    remove->setIcon(materialIcon(QStringLiteral("close"), themeColor(ColorRole::OnSurfaceVariant)));
    remove->setIconSize(QSize(20, 20));
    remove->setAutoRaise(true);
    remove->setCursor(Qt::PointingHandCursor);
    // Passes the row's own entry back so the receiver can tell which file to remove.
    connect(remove, &QToolButton::clicked, this, [this] { emit removeRequested(m_entry); });
    row->addWidget(remove);
}

// Icon and colour come from the entry's type through SendScreenState's mappings.
QString FileRow::iconName() const { return SendScreenState::getFileIcon(m_entry->type); }

QColor FileRow::kindColor() const { return SendScreenState::getFileColor(m_entry->type); }

void FileRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor kind = kindColor();
    // Inset 2 px vertically and 1 px horizontally so the 1 px border stays inside the 64 px row.
    const QRectF box = QRectF(rect()).adjusted(1, 2, -1, -2);
    p.setPen(QPen(withAlpha(kind, 0.25), 1));
    p.setBrush(themeColor(ColorRole::Surface));
    p.drawRoundedRect(box, 12, 12);
    // A 40 px tinted square, 10 px from the left and vertically centred, holds the type icon.
    const QRectF square(box.left() + 10, box.center().y() - 20, 40, 40);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kind, 0.12));
    p.drawRoundedRect(square, 10, 10);
    paintMaterialIcon(p, square.adjusted(8, 8, -8, -8), iconName(), kind);
    const qreal textLeft = square.right() + 12;
    // Leaves 56 px at the right for the remove button. With width 400, the box right is 399 and
    // textLeft is 63, so the text width is 280.
    const qreal textWidth = box.right() - 56 - textLeft;
    p.setPen(themeColor(ColorRole::OnSurface));
    p.setFont(sized(font(), 14, QFont::Bold));
    // The picked file's own name, on one line and in its own order.
    drawElided(p, QRectF(textLeft, box.top() + 11, textWidth, 20), bidi::withoutControls(m_entry->name), Qt::AlignLeft | Qt::AlignVCenter);
    p.setPen(themeColor(ColorRole::OnSurfaceVariant));
    p.setFont(sized(font(), 12));
    // The size string is shown as given, elided on one line.
    drawElided(p, QRectF(textLeft, box.top() + 32, textWidth, 18), m_entry->size, Qt::AlignLeft | Qt::AlignVCenter);
}

// ---------------------------------------------------------------- device tile

DeviceTile::DeviceTile(DeviceEntry device, bool chosen, QWidget *parent)
    : QWidget(parent), m_device(std::move(device)), m_chosen(chosen), m_look(followingLook(this, kLookMs, chosen ? 1.0 : 0.0))
{
    setObjectName(QStringLiteral("deviceTile"));
    // The current device ignores taps (see mouseReleaseEvent), so it gets the plain arrow cursor.
    setCursor(isCurrent() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Screen readers get the device name, since all the tile's text is painted rather than held in
    // labels.
    setAccessibleName(m_device.name);
}

// No update() call is needed here: the tween's valueChanged repaints the tile as the look moves.
void DeviceTile::setChosen(bool chosen)
{
    m_chosen = chosen;
    m_look->setTarget(chosen ? 1.0 : 0.0);
}

double DeviceTile::chosenLook() const { return m_look->value(); }

bool DeviceTile::isCurrent() const { return m_device.isCurrent; }

QColor DeviceTile::accent() const { return SendScreenState::getDeviceAccentFromId(m_device.id); }

namespace {

// The square behind a chosen tile's white check.
QColor checkBoxColor(const QColor &accent, const QColor &tile)
{
    // The accent as the devices page draws a glyph (3:1 on the tile), then
    // deepened where its white check would not stand out on it (a lime box):
    // 3.5:1 for white, so the check's thin antialiased stroke still stands
    // 3:1 as drawn.
    constexpr double kWhiteOnBox = 3.5;
    return ui::readableOn(deviceGlyphColor(accent, tile), Qt::white, kWhiteOnBox);
}

} // namespace

void DeviceTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accentColor = accent();
    const QColor primary = themeColor(ColorRole::Primary);
    const bool current = isCurrent();
    // The current device never shows the chosen look.
    const double look = current ? 0.0 : chosenLook();
    // What the tile's texts and glyph stand on, and the accent made to
    // stand out from it (a dark indigo on the dark tile could not be seen).
    const QColor tileFill = ui::blend(withAlpha(accentColor, 0.08 * look), themeColor(ColorRole::Surface));
    const QColor readableAccent = ui::readableOn(accentColor, tileFill);
    // The current device is drawn at 60% opacity. Every later opacity change multiplies this base,
    // so the fades keep the dimming.
    const double baseOpacity = current ? 0.6 : 1.0;
    p.setOpacity(baseOpacity);
    const QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (current) {
        p.setPen(QPen(withAlpha(primary, 0.3), 1));
        p.setBrush(withAlpha(primary, 0.05));
    } else {
        // As the look goes from 0 to 1, the border alpha goes from 0.2 to 0.7 and its width from 1
        // to 1.5.
        p.setPen(QPen(withAlpha(accentColor, 0.2 + 0.5 * look), 1 + 0.5 * look));
        // The fill blends from the surface colour toward an 8% accent tint in step with the look.
        p.setBrush(blend(themeColor(ColorRole::Surface), withAlpha(accentColor, 0.08), look));
    }
    p.drawRoundedRect(box, 14, 14);

    // The icon square is at most 44 px and shrinks on short tiles: a 40 px-high box gives a side
    // of 24.
    const qreal side = qMin(44.0, box.height() - 16);
    const QRectF square(box.left() + 12, box.center().y() - side / 2, side, side);
    QLinearGradient g(square.topLeft(), square.bottomRight());
    // Both gradient stops strengthen with the look: 0.18 → 0.30 at the start and 0.06 → 0.15 at
    // the end.
    g.setColorAt(0, withAlpha(accentColor, 0.18 + 0.12 * look));
    g.setColorAt(1, withAlpha(accentColor, 0.06 + 0.09 * look));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(square, 10, 10);
    // The glyph is inset 22% per side and coloured against the square's own tint, so it stays
    // visible as the tint changes.
    paintMaterialIcon(p, square.adjusted(side * 0.22, side * 0.22, -side * 0.22, -side * 0.22), m_device.icon,
                      deviceGlyphColor(accentColor, deviceTileFill(accentColor, tileFill, 0.18 + 0.12 * look)));

    // Right end: the check when chosen, else the status; the two cross-fade.
    const bool online = m_device.isOnline;
    // `right` tracks the right limit for the name and type texts; each end element pulls it left.
    const qreal end = box.right() - 12;
    qreal right = end;
    // The check box fades in with the look and sits flush at the right end.
    if (look > 0) {
        const QRectF check(end - 22, box.center().y() - 11, 22, 22);
        p.setOpacity(baseOpacity * look);
        p.setBrush(checkBoxColor(accentColor, tileFill));
        p.drawRoundedRect(check, 6, 6);
        paintMaterialIcon(p, check.adjusted(3, 3, -3, -3), QStringLiteral("check"), Qt::white);
        p.setOpacity(baseOpacity);
        right = check.left() - 8;
    }
    // The status fades out as the look rises. Between 0 and 1 both the check and the status are
    // drawn, crossfading.
    if (look < 1) {
        p.setOpacity(baseOpacity * (1.0 - look));
        // The status is laid out from the true end, not from left of the check, so the two overlap
        // while crossfading.
        right = end;
        const QString status = online ? t("devices.online") : t("devices.offline");
        p.setFont(sized(font(), 11, QFont::Medium));
        const qreal tw = p.fontMetrics().horizontalAdvance(status);
        p.setPen(online ? ui::readableOn(kGreen, tileFill) : themeColor(ColorRole::OnSurfaceVariant));
        p.drawText(QRectF(right - tw, box.top(), tw, box.height()), Qt::AlignVCenter | Qt::AlignRight, status);
        const QPointF dot(right - tw - 9, box.center().y());
        p.setPen(Qt::NoPen);
        if (online) {
            p.setBrush(withAlpha(kGreen, 0.25));
            p.drawEllipse(dot, 6, 6);
        }
        p.setBrush(online ? kGreen : themeColor(ColorRole::Error));
        p.drawEllipse(dot, 4, 4);
        p.setOpacity(baseOpacity);
        // Past half chosen, the text stops 30 px before the end, which is the check's 22 px plus
        // an 8 px gap; otherwise it stops 12 px left of the status dot. For example, with end =
        // 300, a 40 px status and look ≤ 0.5, the dot is at 251 and right becomes 239.
        right = look > 0.5 ? qMin(right, end - 30) : dot.x() - 12;
    }

    // Name, badge and type.
    const qreal left = square.right() + 12;
    const QString name = m_device.name;
    QString badge;
    // The current device gets the localized "current" badge; any other device gets its short name
    // in upper case, or no badge if the short name is empty.
    if (current)
        badge = t("devices.current");
    else if (!m_device.short_name.isEmpty())
        badge = m_device.short_name.toUpper();
    QFont badgeFont = sized(font(), 10, QFont::Bold);
    // Badge padding is 24 for the current badge, leaving room for its dot, and 12 otherwise.
    const qreal badgeWidth = badge.isEmpty() ? 0 : QFontMetrics(badgeFont).horizontalAdvance(badge) + (current ? 24 : 12);
    p.setFont(sized(font(), 14, QFont::Bold));
    p.setPen(blend(themeColor(ColorRole::OnSurface), readableAccent, look));
    // The name keeps at least 20 px. Example: right 239, left 68 and a 40 px badge give 239 − 68 −
    // 46 = 125.
    const qreal nameRoom = qMax(20.0, right - left - (badgeWidth > 0 ? badgeWidth + 6 : 0));
    const QString shownName = p.fontMetrics().elidedText(name, Qt::ElideRight, int(nameRoom));
    const qreal nameTop = box.center().y() - 19;
    p.drawText(QRectF(left, nameTop, nameRoom, 20), Qt::AlignLeft | Qt::AlignVCenter, shownName);
    if (!badge.isEmpty()) {
        // The badge follows the elided name's real width, so a short name keeps its badge close.
        const qreal bx = left + p.fontMetrics().horizontalAdvance(shownName) + 6;
        const QColor bc = current ? primary : ui::readableOn(accentColor, ui::blend(withAlpha(accentColor, 0.12), tileFill));
        // The badge is clipped at `right` and shrinks to zero width when the name already reaches
        // it.
        const QRectF b(bx, nameTop + 2, qMin(badgeWidth, qMax(0.0, right - bx)), 16);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(bc, 0.12));
        p.drawRoundedRect(b, 8, 8);
        p.setFont(badgeFont);
        p.setPen(bc);
        // The current badge draws a dot at its left and shifts its text 14 px right to clear it.
        if (current) {
            p.setBrush(bc);
            p.setPen(Qt::NoPen);
            p.drawEllipse(QPointF(b.left() + 8, b.center().y()), 3, 3);
            p.setPen(bc);
            drawElided(p, b.adjusted(14, 0, -4, 0), badge, Qt::AlignCenter);
        } else {
            drawElided(p, b.adjusted(4, 0, -4, 0), badge, Qt::AlignCenter);
        }
    }
    p.setFont(sized(font(), 12));
    p.setPen(themeColor(ColorRole::OnSurfaceVariant));
    // The type line sits under the name and uses the full width up to `right`, since no badge
    // shares its line.
    drawElided(p, QRectF(left, nameTop + 21, qMax(20.0, right - left), 18), m_device.type,
               Qt::AlignLeft | Qt::AlignVCenter);
}

void DeviceTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Taps on the current device, other buttons, and releases outside the tile emit nothing.
    if (isCurrent() || event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    emit tapped(m_device);
}

// ---------------------------------------------------------------- grid

DeviceGrid::DeviceGrid(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("deviceGrid"));
    // The width follows the parent while the height is fixed and answered by heightForWidth.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The grid takes the new tiles as children. The old ones are hidden and detached at once but only
// deleted later, because one of them may still be handling the tap that led here.
void DeviceGrid::setTiles(const QList<DeviceTile *> &tiles)
{
    // The tapped tile may be among the old ones: deleted once its event is over.
    for (DeviceTile *old : m_tiles) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    m_tiles = tiles;
    for (DeviceTile *tile : m_tiles) {
        tile->setParent(this);
        tile->show();
    }
    // place() sizes the grid, and updateGeometry makes the surrounding layout ask heightForWidth
    // again.
    place();
    updateGeometry();
}

int DeviceGrid::heightForWidth(int width) const
{
    if (m_tiles.isEmpty())
        return 0;
    const int cols = columnsFor(width);
    const int gap = 12;
    // Example: width 600 with two columns gives tiles (600 − 12) / 2 = 294 px wide and int(294 /
    // 3.6) = 81 px high.
    const double tileWidth = (width - gap * (cols - 1)) / double(cols);
    const int tileHeight = int(tileWidth / (cols == 2 ? 3.6 : 4.5));
    // Ceiling division: five tiles in two columns make three rows, so the height is 3·81 + 2·12 =
    // 267.
    const int rows = int((m_tiles.size() + cols - 1) / cols);
    return rows * tileHeight + (rows - 1) * gap;
}

void DeviceGrid::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// Uses the same column, gap and aspect formula as heightForWidth, so the placed tiles fill exactly
// the height it reports.
void DeviceGrid::place()
{
    const int cols = columnsFor(width());
    const int gap = 12;
    const double tileWidth = (width() - gap * (cols - 1)) / double(cols);
    const int tileHeight = int(tileWidth / (cols == 2 ? 3.6 : 4.5));
    for (int i = 0; i < m_tiles.size(); ++i) {
        const int r = i / cols, c = i % cols;
        // Tiles go row-major, left to right; x is truncated to whole pixels.
        m_tiles[i]->setGeometry(int(c * (tileWidth + gap)), r * (tileHeight + gap), int(tileWidth), tileHeight);
    }
    const int h = heightForWidth(width());
    // setFixedHeight sets both minimum and maximum, so comparing with the minimum avoids resetting
    // an unchanged height on every resize.
    if (h != minimumHeight())
        setFixedHeight(h);
}

// ---------------------------------------------------------------- upload modal

class UploadModalView::Ring : public QWidget {
public:
    // The ring has a fixed 200 px square size; the painted circle is inset 10 px inside it.
    explicit Ring(QWidget *parent) : QWidget(parent) { setFixedSize(200, 200); }
    // Set by UploadModalView::refresh just before it calls update.
    UploadModalSnapshot s;
    bool success = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color = success ? kGreen : kBlue;
        // The ring's texts in its colour, made readable on the circle.
        const QColor inside = ui::blend(withAlpha(color, 0.06), Style::instance().theme().dialog.background);
        const QColor ink = ui::readableOn(color, inside);
        const QRectF box = QRectF(rect()).adjusted(10, 10, -10, -10);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(color, 0.06));
        p.drawEllipse(box);
        p.setPen(QPen(withAlpha(color, 0.15), 10));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(box);
        p.setPen(QPen(color, 10, Qt::SolidLine, Qt::RoundCap));
        // Progress is clamped to 0..1. Qt arc angles are in sixteenths of a degree; starting at
        // 90° with a negative span draws clockwise from twelve o'clock. For example, f = 0.25
        // gives −1440, a quarter turn.
        const double f = qBound(0.0, s.progress, 1.0);
        p.drawArc(box, 90 * 16, -int(360 * 16 * f));
        const QPointF c = box.center();
        // The success view replaces the speed and percentage with a check, a title and the
        // delivery line, then returns early.
        if (success) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(kGreen, 0.15));
            p.drawEllipse(c + QPointF(0, -26), 22, 22);
            paintMaterialIcon(p, QRectF(c.x() - 16, c.y() - 42, 32, 32), QStringLiteral("check"), kGreen);
            p.setPen(ink);
            QFont f1 = font();
            f1.setPixelSize(18);
            f1.setBold(true);
            p.setFont(f1);
            p.drawText(QRectF(box.left(), c.y(), box.width(), 24), Qt::AlignHCenter, t("send.sent"));
            QFont f2 = font();
            f2.setPixelSize(12);
            p.setFont(f2);
            p.setPen(themeColor(ColorRole::OnSurfaceVariant));
            // The delivery line is pluralised by targetCount and may wrap within 34 px.
            p.drawText(QRectF(box.left() + 20, c.y() + 26, box.width() - 40, 34), Qt::AlignHCenter | Qt::TextWordWrap,
                       tn("send.delivered_to", s.targetCount));
            return;
        }
        QFont big = font();
        big.setPixelSize(34);
        big.setBold(true);
        p.setFont(big);
        p.setPen(ink);
        p.drawText(QRectF(box.left(), c.y() - 44, box.width(), 42), Qt::AlignHCenter | Qt::AlignBottom,
                   QString::number(s.speed > 0 ? s.speed : 0.0, 'f', 2));
        QFont small = font();
        small.setPixelSize(12);
        p.setFont(small);
        p.setPen(themeColor(ColorRole::OnSurfaceVariant));
        p.drawText(QRectF(box.left(), c.y() - 2, box.width(), 18), Qt::AlignHCenter, t("send.mb_s"));
        // The percentage is clamped and shown with one decimal: a progress of 0.4567 reads
        // "45.7%".
        const QString pct = QString::number(qBound(0.0, s.progress * 100, 100.0), 'f', 1) + QStringLiteral("%");
        QFont pf = font();
        pf.setPixelSize(13);
        pf.setBold(true);
        p.setFont(pf);
        // The pill is the text width plus 20 px, centred under the unit label.
        const qreal pw = p.fontMetrics().horizontalAdvance(pct) + 20;
        const QRectF pill(c.x() - pw / 2, c.y() + 22, pw, 24);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(kBlue, 0.12));
        p.drawRoundedRect(pill, 12, 12);
        p.setPen(ui::readableOn(kBlue, ui::blend(withAlpha(kBlue, 0.12), inside)));
        p.drawText(pill, Qt::AlignCenter, pct);
    }
};

UploadModalView::UploadModalView(QWidget *parent) : dialogs::DialogFrame(parent)
{
    setObjectName(QStringLiteral("uploadModal"));
    setMinimumWidth(420);
    setMaximumWidth(560);
    // The header takes a factory for its icon rather than a finished icon.
    setHeader([] { return materialIcon(QStringLiteral("cloud_upload"), kBlue); }, t("send.uploading_files"));
    titleLabel()->setObjectName(QStringLiteral("uploadTitle"));
    Style::setTextWeight(titleLabel(), QFont::Bold);
    QVBoxLayout *column = body();
    column->setSpacing(12);
    m_ring = new Ring(this);
    column->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_status = new ui::PlainLabel(QString(), ui::TextRole::BodyMedium, this);
    m_status->setObjectName(QStringLiteral("uploadStatus"));
    m_status->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_status);
    m_fileOf = new ui::PlainLabel(QString(), ui::TextRole::BodySmall, this);
    m_fileOf->setObjectName(QStringLiteral("fileOf"));
    m_fileOf->setAlignment(Qt::AlignHCenter);
    Style::setColorRole(m_fileOf, ColorRole::OnSurfaceVariant);
    column->addWidget(m_fileOf);

    m_filesBox = new QWidget(this);
    m_filesBox->setObjectName(QStringLiteral("uploadFiles"));
    m_filesBox->setAttribute(Qt::WA_StyledBackground);
    auto *boxColumn = new QVBoxLayout(m_filesBox);
    boxColumn->setContentsMargins(12, 10, 12, 10);
    auto *header = new QHBoxLayout;
    auto *fileIcon = new MaterialIcon(QStringLiteral("insert_drive_file"), 18, m_filesBox);
    header->addWidget(fileIcon);
    m_filesHeader = new ui::PlainLabel(QString(), ui::TextRole::LabelLarge, m_filesBox);
    header->addWidget(m_filesHeader, 1);
    boxColumn->addLayout(header);
    auto *line = new QWidget(m_filesBox);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    Style::setSurfaceRole(line, ColorRole::OutlineVariant);
    boxColumn->addWidget(line);
    auto *scroll = new QScrollArea(m_filesBox);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(150);
    auto *list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("uploadFileList"));
    m_filesList = new QVBoxLayout(list);
    m_filesList->setContentsMargins(0, 0, 0, 0);
    m_filesList->setSpacing(6);
    scroll->setWidget(list);
    boxColumn->addWidget(scroll);
    column->addWidget(m_filesBox);
    // applyLook can rebuild everything from the stored snapshot, which is why it is handed to
    // ui::followLook here.
    ui::followLook(this, [this] { applyLook(); });
}

void UploadModalView::applyLook()
{
    // The file box's border and list background are set from the current theme through a
    // stylesheet scoped to the box's object name.
    m_filesBox->setStyleSheet(QStringLiteral("#uploadFiles { border: 1px solid %1; border-radius: 12px; }"
                                             " #uploadFiles QScrollArea, #uploadFileList { background: %2; }")
                                  .arg(Style::cssColor(themeColor(ColorRole::OutlineVariant)),
                                       Style::cssColor(Style::instance().theme().dialog.background)));
    // Before the first refresh there is no snapshot to redraw from.
    if (!m_refreshed)
        return;
    // The rows take their colours from the theme: drawn again, as is the rest
    // (the header's icon too: the frame has just put back the one it was made with).
    m_rowNames.clear();
    // Clearing the row cache and the shown-finished flag makes the refresh below rebuild every row
    // and re-decide the header icon.
    m_rowCurrent = -1;
    m_shownFinished = false;
    refresh(m_snapshot);
}

void UploadModalView::refresh(const UploadModalSnapshot &snapshot)
{
    // The snapshot is kept for applyLook and shownTexts.
    m_snapshot = snapshot;
    m_refreshed = true;
    m_ring->s = snapshot;
    m_ring->success = isSuccessView();
    m_ring->update();
    const bool finished = isSuccessView();
    // The header icon is replaced only when the finished state flips, not on every progress
    // update.
    if (finished != m_shownFinished) {
        m_shownFinished = finished;
        setIcon(materialIcon(finished ? QStringLiteral("cloud_done") : QStringLiteral("cloud_upload"), finished ? kGreen : kBlue));
    }
    setTitle(finished ? t("client_custom.send.files_sent") : t("send.uploading_files"));
    // The lines of a running upload go once the transfer exists.
    m_status->setText(snapshot.statusText);
    // The status line is hidden when finished or when it has no text; the file counter only shows
    // for more than one file.
    m_status->setVisible(!finished && !snapshot.statusText.isEmpty());
    m_fileOf->setVisible(!finished && snapshot.totalFileCount > 1);
    m_fileOf->setText(t("send.file_of", {QString::number(snapshot.currentFileNumber), QString::number(snapshot.totalFileCount)}));
    m_filesHeader->setText(t("send.files_count", {QString::number(snapshot.fileNames.size())}));
    const QString percent = QString::number(qBound(0.0, snapshot.progress * 100, 100.0), 'f', 0) + QStringLiteral("%");
    // Finished: every file is done, none is current.
    const int currentRow = finished ? int(snapshot.fileNames.size()) + 1 : snapshot.currentFileNumber;
    // With the same names and the same current row, only the badge percentage changes, so progress
    // ticks do not rebuild the list.
    if (snapshot.fileNames == m_rowNames && currentRow == m_rowCurrent) {
        if (m_badge)
            m_badge->setText(percent);
        return;
    }
    m_rowNames = snapshot.fileNames;
    m_rowCurrent = currentRow;
    // The badge lives in a row about to be deleted, so its pointer is dropped first.
    m_badge = nullptr;
    // Each row widget and its layout item are deleted. The old rows are not hidden first; they are
    // destroyed.
    while (QLayoutItem *item = m_filesList->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < snapshot.fileNames.size(); ++i) {
        auto *row = new QWidget;
        auto *l = new QHBoxLayout(row);
        l->setContentsMargins(0, 0, 0, 0);
        const bool done = i < m_rowCurrent - 1;
        const bool current = i == m_rowCurrent - 1;
        auto *icon = new MaterialIcon(done ? QStringLiteral("check_circle") : current ? QStringLiteral("upload") : QStringLiteral("pending"), 18, row);
        // Done and current in their colours, made readable on the dialog;
        // pending ones dimmed to the hint colour, still readable.
        const QColor under = Style::instance().theme().dialog.background;
        icon->setColor(done ? ui::readableOn(kGreen, under, ui::kControlContrast)
                       : current ? ui::readableOn(kBlue, under, ui::kControlContrast)
                                 : themeColor(ColorRole::OnSurfaceVariant));
        l->addWidget(icon);
        // An empty file name shows a localized placeholder, and control characters are stripped so
        // the name keeps its own order.
        const QString name = snapshot.fileNames[i].isEmpty() ? t("send.unknown_file") : bidi::withoutControls(snapshot.fileNames[i]);
        auto *label = new ui::ElidedLabel(name, ui::TextRole::BodyMedium, row);
        label->setObjectName(QStringLiteral("uploadFileName"));
        if (current)
            Style::setTextWeight(label, QFont::DemiBold);
        if (!done && !current)
            Style::setColorRole(label, ColorRole::OnSurfaceVariant);
        l->addWidget(label, 1);
        if (current) {
            const QColor tint = withAlpha(kBlue, 0.12);
            // Only the current row gets a percentage badge, which is remembered so later ticks can
            // update it in place.
            m_badge = new QLabel(percent, row);
            m_badge->setObjectName(QStringLiteral("uploadFileProgress"));
            m_badge->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 1px 6px; font-size: 11px; font-weight: 600; }")
                                       .arg(Style::cssColor(tint), ui::readableOn(kBlue, ui::blend(tint, under)).name()));
            l->addWidget(m_badge);
        }
        m_filesList->addWidget(row);
    }
}

// Lists the texts the dialog currently shows: the ring's texts as the Ring paints them, plus each
// label that is visible.
QStringList UploadModalView::shownTexts() const
{
    QStringList out;
    if (isSuccessView()) {
        out << t("send.sent");
    } else {
        // Uses the same formatting and clamping as the Ring's painting, so both show the same
        // strings.
        out << QString::number(m_snapshot.speed > 0 ? m_snapshot.speed : 0.0, 'f', 2) << t("send.mb_s")
            << QString::number(qBound(0.0, m_snapshot.progress * 100, 100.0), 'f', 1) + QStringLiteral("%");
    }
    // isVisibleTo(this) checks visibility relative to the dialog, so the answer holds even while
    // the dialog itself is hidden.
    if (m_status->isVisibleTo(this))
        out << m_status->text();
    if (m_fileOf->isVisibleTo(this))
        out << m_fileOf->text();
    return out;
}

} // namespace velmora::app
