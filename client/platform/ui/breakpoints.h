#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace velmora::ui {

// One band of the responsive breakpoints, by logical window width; `to` is
// inclusive, -1 means unbounded.
struct Breakpoint {
    QString name;
    int from = 0;
    int to = -1;

    bool contains(int width) const { return width >= from && (to < 0 || width <= to); }
};

// The application's bands: "MOBILE" 0-768, "TABLET" 769-1024,
// "DESKTOP" 1025-1920, "4K" 1921 and up. Widths are whole logical pixels, so
// no width falls between two bands; a negative width counts as MOBILE.
class Breakpoints {
public:
    static const QList<Breakpoint> &all();
    static const Breakpoint &forWidth(int width);
    static QString nameFor(int width) { return forWidth(width).name; }
    // Screens lay out "narrow" in the MOBILE band and "wide" otherwise.
    static bool isNarrow(int width) { return forWidth(width).name == QLatin1String("MOBILE"); }
};

// The breakpoint scope around the application's pages: watches the width of
// the widget it is installed on and tells pages which band applies.
class BreakpointScope : public QObject {
    Q_OBJECT
public:
    explicit BreakpointScope(QWidget *root);

    QString current() const { return m_current; }
    QWidget *root() const { return m_root; }

    // The scope above widget (nearest first); null when none.
    static BreakpointScope *of(const QWidget *widget);
    // The band for widget: from its scope, else from its window's width.
    static QString nameOf(const QWidget *widget);
    static bool isNarrow(const QWidget *widget);

signals:
    void breakpointChanged(const QString &name);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void update();

    QPointer<QWidget> m_root;
    QString m_current;
};

} // namespace velmora::ui
