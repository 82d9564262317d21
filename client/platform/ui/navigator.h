#pragma once

#include <QHash>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QStackedLayout;

namespace velmora::ui {

// Builds the page of a named route from the route's arguments.
using RouteFactory = std::function<QWidget *(const QVariantMap &arguments)>;

// A page built for a route together with the name it is shown under (a
// generated route may show its page under another name than the one asked).
struct BuiltRoute {
    QString name;
    QWidget *page = nullptr;
};

// Consulted only for names missing from the route table; answers no route
// for names it does not know either.
using RouteGenerator =
    std::function<std::optional<BuiltRoute>(const QString &name, const QVariantMap &arguments)>;

// One entry of the navigation stack.
struct RouteEntry {
    QString name;           // empty for unnamed page routes
    QVariantMap arguments;
    QPointer<QWidget> page;
};

// A stack of pages with named routes. The top page is the one shown; the
// pages below stay alive (in their state) until they are popped or replaced.
// Pages that leave the stack are deleted (deleteLater, so a page may navigate
// away from inside one of its own slots).
//
// Unmatched names (neither in the table nor known to the generator) change
// nothing: the call answers false, a warning is logged and unknownRoute is
// emitted.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);
    ~Navigator() override;

    void setRoutes(QHash<QString, RouteFactory> routes);
    void addRoute(const QString &name, RouteFactory factory);
    void setOnGenerateRoute(RouteGenerator generator);
    bool hasNamedRoute(const QString &name) const { return m_routes.contains(name); }

    // Builds the page for a name without showing it: the table first, then
    // the generator. The caller owns the page.
    std::optional<BuiltRoute> buildRoute(const QString &name, const QVariantMap &arguments = {}) const;

    bool pushNamed(const QString &name, const QVariantMap &arguments = {});
    bool pushReplacementNamed(const QString &name, const QVariantMap &arguments = {});
    // Unnamed (or explicitly named) page routes; the navigator takes the page.
    void push(QWidget *page, const QString &name = {}, const QVariantMap &arguments = {});
    void pushReplacement(QWidget *page, const QString &name = {}, const QVariantMap &arguments = {});

    // Removes the top route; the only route is never popped (answers false).
    bool pop();
    // Pops until the predicate holds for the top route or one route is left.
    void popUntil(const std::function<bool(const RouteEntry &)> &predicate);
    void popUntilNamed(const QString &name);
    // Removes the routes under the top one for which the predicate holds
    // (their pages are deleted); the top route stays shown as it is.
    void removeRoutesBelowTop(const std::function<bool(const RouteEntry &)> &predicate);

    bool canPop() const { return m_stack.size() > 1; }
    int depth() const { return int(m_stack.size()); }
    QString currentRouteName() const;
    QVariantMap currentArguments() const;
    QWidget *currentPage() const;
    QStringList routeNames() const; // bottom to top
    const std::vector<RouteEntry> &stack() const { return m_stack; }

    // The route entry whose page is (or contains) widget; null when none.
    const RouteEntry *routeOf(const QWidget *widget) const;
    // The nearest navigator above widget (like a page asking its context).
    static Navigator *of(const QWidget *widget);
    // The arguments of the route holding widget; empty when none.
    static QVariantMap argumentsOf(const QWidget *widget);

signals:
    void routeChanged(const QString &name);
    void unknownRoute(const QString &name);

private:
    std::optional<BuiltRoute> resolve(const QString &name, const QVariantMap &arguments);
    void pushEntry(RouteEntry entry);
    void removeTop();
    void showTop();

    QHash<QString, RouteFactory> m_routes;
    RouteGenerator m_generator;
    std::vector<RouteEntry> m_stack;
    QStackedLayout *m_layout = nullptr;
};

} // namespace velmora::ui
