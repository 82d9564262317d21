/*
 * Turns a text into a one-bit image of QR modules with libqrencode each time setText is called,
 * and paints that image as a centred square scaled to the widget.
 */
#include "app/ui/screens/settings/qr_code_view.h"

#include <QPainter>
#include <qrencode.h>

namespace velmora::app {

namespace {
constexpr int kQuietZone = 4;
}

QrCodeView::QrCodeView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("qrCode"));
    setFixedSize(220, 220);
}

QImage QrCodeView::encode(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets libqrencode choose the smallest version that fits. When encoding fails, for
    // instance because the text is too long, the image stays null.
    QRcode *code = QRcode_encodeString8bit(bytes.constData(), 0, QR_ECLEVEL_M);
    if (!code)
        return {};
    const int side = code->width + 2 * kQuietZone;
    QImage image(side, side, QImage::Format_Mono);
    // Index 0 is white and index 1 is black. The fill leaves the quiet zone white, and each module
    // whose low bit is set is painted black.
    image.fill(0);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                image.setPixel(x + kQuietZone, y + kQuietZone, 1);
    QRcode_free(code);
    return image;
}

void QrCodeView::setText(const QString &text)
{
    m_text = text;
    m_modules = encode(text);
    update();
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (m_modules.isNull())
        return;
    const int side = std::min(width(), height());
    // The largest square that fits is centred, so a non-square widget leaves white bands on two
    // sides.
    const QRect target((width() - side) / 2, (height() - side) / 2, side, side);
    painter.drawImage(target, m_modules);   // no smoothing: sharp modules
}

} // namespace velmora::app
