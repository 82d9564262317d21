#pragma once

#include <QPushButton>
#include <QString>

namespace velmora::app {

// One tappable action card: icon in a tinted box, title, description and a
// "manage" link row.
class ActionCard : public QPushButton {
    Q_OBJECT
public:
    ActionCard(const QIcon &icon, const QColor &color, const QString &title, const QString &description,
               const QString &link, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QString title() const { return m_title; }

private:
    QString m_title;
};

} // namespace velmora::app
