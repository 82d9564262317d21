/*
 * Builds the texts shown after a failed start-up and the single window that displays them.
 * errorTextsFor starts from English defaults and replaces title, heading and message in that order
 * with translations, stopping at the first lookup that fails or throws. ErrorApp takes the
 * resulting texts and lays out a coloured top bar with the title over a vertically centred body.
 * The body holds a drawn error icon, the heading and the message, all shown as plain text.
 */
#include "app/ui/screens/error_app.h"

#include "platform/l10n/localization.h"
#include "platform/ui/style.h"

#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace velmora::app {

namespace {

// The error symbol: a red disc with a white exclamation mark.
QPixmap errorIcon(int size, qreal dpr)
{
    // The backing store is in device pixels and the ratio makes it paint at its logical size; 64
    // at ratio 2 gives a 128 by 128 pixmap.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(ui::themeColor(ui::ColorRole::Error));
    // The disc is inset by 8.3 percent on each side; at 64 that is about 5.3 px, giving a diameter
    // of about 53.4.
    p.drawEllipse(QRectF(s * 0.083, s * 0.083, s * 0.834, s * 0.834));
    p.setBrush(Qt::white);
    // The bar and the dot are both centred on half the width.
    p.drawRoundedRect(QRectF(s * 0.455, s * 0.27, s * 0.09, s * 0.3), s * 0.03, s * 0.03);
    p.drawEllipse(QRectF(s * 0.45, s * 0.63, s * 0.1, s * 0.1));
    return pixmap;
}

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Plain text format keeps a failure message containing markup from being rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

ErrorTexts errorTextsFor(const QString &failure)
{
    ErrorTexts texts{QStringLiteral("Velmora - Error"), QStringLiteral("Velmora Initialization Error"),
                     QStringLiteral("Error: ") + failure};
    try {
        const auto &l10n = l10n::Localization::instance();
        const auto title = l10n.lookup(QStringLiteral("client_custom.widgets.error_fallback"), {QString()});
        // A missing translation leaves this text and all later ones at their defaults.
        if (!title)
            return texts;
        texts.title = *title;
        const auto heading = l10n.lookup(QStringLiteral("client_custom.tray.init_error"));
        if (!heading)
            return texts;
        texts.heading = *heading;
        const auto message = l10n.lookup(QStringLiteral("client_custom.tray.error_msg"), {failure});
        if (!message)
            return texts;
        texts.message = *message;
    } catch (...) {
    }
    return texts;
}

ErrorApp::ErrorApp(const ErrorTexts &texts, QWidget *parent)
    : QWidget(parent)
    , m_texts(texts)
{
    setObjectName(QStringLiteral("errorApp"));
    // The window title is fixed and does not depend on the texts.
    setWindowTitle(appTitle());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("errorAppBar"));
    // Without auto-fill the palette's window colour would not be painted behind the bar.
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, ui::themeColor(ui::ColorRole::Error));
    barPalette.setColor(QPalette::WindowText, Qt::white);
    bar->setPalette(barPalette);
    auto *barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(16, 14, 16, 14);
    m_title = plainLabel(texts.title, bar);
    m_title->setObjectName(QStringLiteral("errorAppTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPointSize(16);
    m_title->setFont(titleFont);
    barLayout->addWidget(m_title);
    layout->addWidget(bar);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(24, 24, 24, 24);
    body->setSpacing(16);
    // Matching stretches above and below centre the body vertically.
    body->addStretch(1);

    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("errorAppIcon"));
    // The pixmap is sized for the widget's pixel ratio at construction time.
    m_icon->setPixmap(errorIcon(kIconSize, devicePixelRatioF()));
    m_icon->setFixedSize(kIconSize, kIconSize);
    body->addWidget(m_icon, 0, Qt::AlignHCenter);

    m_heading = plainLabel(texts.heading, this);
    m_heading->setObjectName(QStringLiteral("errorAppHeading"));
    QFont headingFont = m_heading->font();
    headingFont.setPointSize(24);
    headingFont.setBold(true);
    m_heading->setFont(headingFont);
    m_heading->setAlignment(Qt::AlignCenter);
    body->addWidget(m_heading, 0, Qt::AlignHCenter);

    m_message = plainLabel(texts.message, this);
    m_message->setObjectName(QStringLiteral("errorAppMessage"));
    QFont messageFont = m_message->font();
    messageFont.setPointSize(16);
    m_message->setFont(messageFont);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    QPalette messagePalette = m_message->palette();
    // The message is drawn in grey, set through its palette.
    messagePalette.setColor(QPalette::WindowText, QColor(0x9E, 0x9E, 0x9E));
    m_message->setPalette(messagePalette);
    body->addWidget(m_message);

    body->addStretch(1);
    layout->addLayout(body, 1);
}

} // namespace velmora::app
