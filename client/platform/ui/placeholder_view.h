#pragma once

#include <QWidget>

namespace velmora::ui {

// A plain stand-in page for a route whose screen is not built yet: its title
// and the route name, centred.
class PlaceholderView : public QWidget {
    Q_OBJECT
public:
    PlaceholderView(const QString &title, const QString &routeName, QWidget *parent = nullptr);

    QString title() const { return m_title; }
    QString routeName() const { return m_routeName; }

private:
    QString m_title;
    QString m_routeName;
};

} // namespace velmora::ui
