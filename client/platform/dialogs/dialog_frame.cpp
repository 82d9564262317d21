/*
 * Builds the frame that dialog content sits in: a header row with icon, title, subtitle and an
 * optional close button, a body column, and a right-aligned button row under it. Each part starts
 * hidden and shows itself once something is put into it, so a frame with only body content shows
 * neither header nor buttons. A header icon given as a drawing function is kept and drawn again,
 * along with the close button's icon, whenever the look changes. When nothing listens to
 * closeRequested, a press on the close button closes the enclosing ModalDialog, found through
 * ModalDialog::of.
 */
#include "platform/dialogs/dialog_frame.h"

#include "platform/dialogs/modal_dialog.h"
#include "platform/ui/form_icons.h"
#include "platform/ui/look.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace velmora::dialogs {

// Danger maps to the theme's error colour, and every other tone to the primary colour.
QColor toneColor(DialogTone tone)
{
    return ui::themeColor(tone == DialogTone::Danger ? ui::ColorRole::Error : ui::ColorRole::Primary);
}

DialogFrame::DialogFrame(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("dialogFrame"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new QWidget(this);
    m_header->setObjectName(QStringLiteral("dialogHeader"));
    auto *headerRow = new QHBoxLayout(m_header);
    // The bottom margin keeps the header kBlockSpacing above the body, the same gap that separates
    // body blocks.
    headerRow->setContentsMargins(0, 0, 0, kBlockSpacing);
    headerRow->setSpacing(12);
    m_icon = new QLabel(m_header);
    m_icon->setObjectName(QStringLiteral("dialogIcon"));
    m_icon->setFixedSize(kHeaderIconSize, kHeaderIconSize);
    m_icon->hide();
    headerRow->addWidget(m_icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_title = new QLabel(m_header);
    m_title->setObjectName(QStringLiteral("dialogTitle"));
    m_title->setWordWrap(true);
    m_title->setTextFormat(Qt::PlainText);
    ui::Style::setTextRole(m_title, ui::TextRole::TitleLarge);
    texts->addWidget(m_title);
    m_subtitle = new QLabel(m_header);
    m_subtitle->setObjectName(QStringLiteral("dialogSubtitle"));
    m_subtitle->setWordWrap(true);
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->hide();
    ui::Style::setTextRole(m_subtitle, ui::TextRole::BodyMedium);
    ui::Style::setColorRole(m_subtitle, ui::ColorRole::OnSurfaceVariant);
    texts->addWidget(m_subtitle);
    headerRow->addLayout(texts, 1);
    // The whole header stays hidden until setTitle gets a non-empty title or closeButton makes the
    // close button.
    m_header->hide();
    column->addWidget(m_header);

    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(kBlockSpacing);
    column->addLayout(m_body, 1);

    m_buttonBar = new QWidget(this);
    m_buttonBar->setObjectName(QStringLiteral("dialogButtons"));
    m_buttons = new QHBoxLayout(m_buttonBar);
    m_buttons->setContentsMargins(0, kButtonGap, 0, 0);
    m_buttons->setSpacing(8);
    // This stretch is the row's first item, so buttons appended later sit at the right end, while
    // addRowStart inserts before it to reach the left end.
    m_buttons->addStretch(1);
    m_buttonBar->hide();
    column->addWidget(m_buttonBar);

    // Runs again on each change of look. It repaints the close icon in the new theme colour and,
    // when the header icon came from a drawing function, draws that icon anew; an icon given as a
    // fixed QIcon stays as it was.
    ui::followLook(this, [this] {
        paintCloseIcon();
        if (m_drawIcon)
            setIcon(m_drawIcon());
    });
}

void DialogFrame::setHeader(const QIcon &icon, const QString &title, const QString &subtitle)
{
    // Clearing the drawing function stops a later theme change from replacing this fixed icon with
    // one drawn by an earlier setHeader call.
    m_drawIcon = {};
    setIcon(icon);
    setTitle(title);
    setSubtitle(subtitle);
}

void DialogFrame::setHeader(std::function<QIcon()> icon, const QString &title, const QString &subtitle)
{
    m_drawIcon = std::move(icon);
    setIcon(m_drawIcon ? m_drawIcon() : QIcon());
    setTitle(title);
    setSubtitle(subtitle);
}

void DialogFrame::setTitle(const QString &title)
{
    m_title->setText(title);
    // The header stays shown with an empty title while a close button exists, so the button does
    // not disappear along with the title.
    m_header->setVisible(!title.isEmpty() || m_close);
}

void DialogFrame::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

void DialogFrame::setIcon(const QIcon &icon)
{
    m_icon->setVisible(!icon.isNull());
    // The pixmap is rendered at the widget's device pixel ratio, so the icon stays sharp on scaled
    // screens.
    if (!icon.isNull())
        m_icon->setPixmap(icon.pixmap(QSize(kHeaderIconSize, kHeaderIconSize), devicePixelRatioF()));
}

QToolButton *DialogFrame::closeButton(const QString &tooltip)
{
    // The button is made only on the first call; later calls only change its tooltip and
    // accessible name and return the same widget.
    if (!m_close) {
        m_close = new QToolButton(m_header);
        m_close->setObjectName(QStringLiteral("dialogClose"));
        m_close->setAutoRaise(true);
        m_close->setFixedSize(32, 32);
        m_close->setIconSize(QSize(20, 20));
        m_close->setCursor(Qt::PointingHandCursor);
        static_cast<QHBoxLayout *>(m_header->layout())->addWidget(m_close, 0, Qt::AlignTop);
        connect(m_close, &QToolButton::clicked, this, [this] {
            // A connected closeRequested takes over the press entirely. Only with no receiver does
            // the press close the nearest ModalDialog holding the frame, and a frame outside any
            // dialog then does nothing.
            if (isSignalConnected(QMetaMethod::fromSignal(&DialogFrame::closeRequested))) {
                emit closeRequested();
                return;
            }
            if (auto *dialog = ModalDialog::of(this))
                dialog->close();
        });
        paintCloseIcon();
        // Shows the header even when the title is still empty, since the button lives in it.
        m_header->show();
    }
    m_close->setToolTip(tooltip);
    m_close->setAccessibleName(tooltip);
    return m_close;
}

void DialogFrame::paintCloseIcon()
{
    if (m_close)
        m_close->setIcon(ui::formIcon(ui::FormIcon::Clear, ui::themeColor(ui::ColorRole::OnSurfaceVariant), 20));
}

QPushButton *DialogFrame::addButton(const QString &text, ui::ButtonVariant variant)
{
    auto *button = new QPushButton(text, m_buttonBar);
    addButton(button, variant);
    return button;
}

void DialogFrame::addButton(QPushButton *button, ui::ButtonVariant variant)
{
    ui::Style::setButtonVariant(button, variant);
    button->setCursor(Qt::PointingHandCursor);
    m_buttons->addWidget(button);
    m_buttonBar->show();
}

void DialogFrame::addRowStart(QWidget *widget)
{
    // m_rowStart counts the widgets already put at the left end, so each new one goes after the
    // earlier ones and before the stretch: after two calls the row is first, second, stretch, then
    // the buttons.
    m_buttons->insertWidget(m_rowStart++, widget);
    m_buttonBar->show();
}

void DialogFrame::setButtonRowVisible(bool visible)
{
    m_buttonBar->setVisible(visible);
}

} // namespace velmora::dialogs
