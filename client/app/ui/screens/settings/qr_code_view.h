#pragma once

// A QR code drawn from a text (libqrencode, error correction M, a quiet zone
// of four modules), scaled to the widget's size.

#include <QImage>
#include <QWidget>

namespace velmora::app {

class QrCodeView : public QWidget {
    Q_OBJECT
public:
    explicit QrCodeView(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    // The modules, one pixel each, quiet zone included; null when the text
    // cannot be encoded.
    const QImage &modules() const { return m_modules; }
    static QImage encode(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QImage m_modules;
};

} // namespace velmora::app
