/*
 * Draws Material Icons glyphs by writing the icon's name in the icon font, whose ligatures turn
 * the name into the glyph. materialIconFamily settles the font family once, and paintMaterialIcon
 * sizes and draws the text. GlyphEngine and MaterialIcon both paint through it: the engine for
 * QIcons at any requested size and mode, the widget at a fixed size.
 */
#include "app/ui/widgets/material_icon.h"

#include "platform/ui/style.h"
#include "platform/ui/look.h"

#include <QFile>
#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

namespace velmora::app {

namespace {

constexpr const char *kFontFile = "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(QString name, QColor color) : m_name(std::move(name)), m_color(color) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor c = m_color;
        // Disabled icons draw at 38 % of the colour's alpha; the other modes and both states look
        // the same.
        if (mode == QIcon::Disabled)
            c.setAlphaF(c.alphaF() * 0.38);
        paintMaterialIcon(*painter, rect, m_name, c);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    // A clone carries the same name and colour, so copies of the QIcon paint alike.
    QIconEngine *clone() const override { return new GlyphEngine(m_name, m_color); }

private:
    QString m_name;
    QColor m_color;
};

} // namespace

QString materialIconFamily()
{
    // The lambda runs on the first call only; later calls return the stored name. An installed
    // family comes first, then the font file at kFontFile. When neither is found, the name is
    // still returned and font matching decides what is drawn.
    static const QString family = [] {
        const QStringList known = QFontDatabase::families();
        if (known.contains(QStringLiteral("Material Icons")))
            return QStringLiteral("Material Icons");
        const int id = QFile::exists(QLatin1String(kFontFile)) ? QFontDatabase::addApplicationFont(QLatin1String(kFontFile)) : -1;
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList();
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return family;
}

void paintMaterialIcon(QPainter &painter, const QRectF &box, const QString &name, const QColor &color)
{
    const qreal side = qMin(box.width(), box.height());
    if (side <= 0)
        return;
    QFont font(materialIconFamily());
    // The pixel size is the shorter side truncated to an int and never below 1: a 24.6 x 30 box
    // draws at 24 px.
    font.setPixelSize(qMax(1, int(side)));
    font.setStyleStrategy(QFont::PreferAntialias);
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(box, Qt::AlignCenter, name);
    painter.restore();
}

QIcon materialIcon(const QString &name, const QColor &color)
{
    return QIcon(new GlyphEngine(name, color));
}

MaterialIcon::MaterialIcon(const QString &name, int size, QWidget *parent) : QWidget(parent), m_name(name), m_size(size)
{
    setFixedSize(size, size);
    // Clicks pass through to the widget beneath, such as a button the icon sits in.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    ui::followLook(this);
}

void MaterialIcon::setName(const QString &name)
{
    // An unchanged name skips the repaint.
    if (name == m_name)
        return;
    m_name = name;
    update();
}

void MaterialIcon::setColor(std::optional<QColor> color)
{
    m_color = color;
    update();
}

QColor MaterialIcon::effectiveColor() const
{
    if (m_color)
        return *m_color;
    // The widget's own colour comes first, then the theme's on-surface colour when a theme is set,
    // then the palette's window text.
    return ui::Style::instance().hasTheme() ? ui::Style::instance().color(ui::ColorRole::OnSurface) : palette().color(QPalette::WindowText);
}

void MaterialIcon::setIconSize(int size)
{
    m_size = size;
    setFixedSize(size, size);
    update();
}

void MaterialIcon::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paintMaterialIcon(p, rect(), m_name, effectiveColor());
}

} // namespace velmora::app
