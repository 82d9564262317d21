#pragma once

// Icons of the Material Design icon font (the system's "Material Icons"
// family, drawn by ligature name: "send", "receipt", "cloud_upload", ...).
//
//   auto *bell = new MaterialIcon("notifications_none", 24);
//   bell->setColor(Style::instance().color(ColorRole::Primary));
//   button->setIcon(materialIcon("logout", Qt::red));

#include <QColor>
#include <QIcon>
#include <QWidget>
#include <optional>

class QPainter;

namespace velmora::app {

// The icon font, loaded once from the system's font folder; its family name.
QString materialIconFamily();

// Paints the named icon centred in box, as large as the box's shorter side.
void paintMaterialIcon(QPainter &painter, const QRectF &box, const QString &name, const QColor &color);

// A QIcon of the named glyph for buttons (drawn at the requested sizes).
QIcon materialIcon(const QString &name, const QColor &color);

// One glyph as a widget; without a colour of its own it follows the theme's
// on-surface colour.
class MaterialIcon : public QWidget {
    Q_OBJECT
public:
    explicit MaterialIcon(const QString &name, int size = 24, QWidget *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name);
    void setColor(std::optional<QColor> color);
    QColor effectiveColor() const;
    int iconSize() const { return m_size; }
    void setIconSize(int size);

    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    int m_size;
    std::optional<QColor> m_color;
};

} // namespace velmora::app
