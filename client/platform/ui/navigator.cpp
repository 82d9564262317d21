/*
 * Keeps the navigation stack twice: as a vector of RouteEntry and as a QStackedLayout holding the
 * same pages. Each push adds the page to both, and showTop() makes the top page current and emits
 * routeChanged. Named pushes go through resolve(), which tries the route table, then the
 * generator, and reports a miss. Pages that leave are taken out of the layout, hidden and deleted
 * later. Entries hold a QPointer, so pages deleted from outside are dropped at the next showTop().
 */
#include "platform/ui/navigator.h"

#include <QLoggingCategory>
#include <QStackedLayout>

Q_LOGGING_CATEGORY(lcNavigator, "velmora.ui.navigator")

namespace velmora::ui {

Navigator::Navigator(QWidget *parent) : QWidget(parent)
{
    // Owned by this widget; zero margins let the current page fill the navigator.
    m_layout = new QStackedLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
}

Navigator::~Navigator() = default;

void Navigator::setRoutes(QHash<QString, RouteFactory> routes)
{
    // Replaces the whole table; the generator is kept.
    m_routes = std::move(routes);
}

void Navigator::addRoute(const QString &name, RouteFactory factory)
{
    // Inserting under an existing name replaces its factory.
    m_routes.insert(name, std::move(factory));
}

void Navigator::setOnGenerateRoute(RouteGenerator generator)
{
    m_generator = std::move(generator);
}

std::optional<BuiltRoute> Navigator::buildRoute(const QString &name, const QVariantMap &arguments) const
{
    if (auto it = m_routes.constFind(name); it != m_routes.constEnd()) {
        // A name in the table whose factory returns null is a miss; the generator is not asked.
        QWidget *page = (*it)(arguments);
        if (page)
            return BuiltRoute{name, page};
        return std::nullopt;
    }
    if (m_generator) {
        auto built = m_generator(name, arguments);
        // A generated route without a page is also a miss.
        if (built && built->page)
            return built;
    }
    return std::nullopt;
}

std::optional<BuiltRoute> Navigator::resolve(const QString &name, const QVariantMap &arguments)
{
    auto built = buildRoute(name, arguments);
    if (!built) {
        // Each miss is both logged and signalled; the stack is left as it was.
        qCWarning(lcNavigator) << "no route for" << name;
        emit unknownRoute(name);
    }
    return built;
}

bool Navigator::pushNamed(const QString &name, const QVariantMap &arguments)
{
    auto built = resolve(name, arguments);
    // The entry is stored under the name the route was built with, which may differ from the name
    // asked for.
    if (built)
        pushEntry(RouteEntry{built->name, arguments, built->page});
    return built.has_value();
}

bool Navigator::pushReplacementNamed(const QString &name, const QVariantMap &arguments)
{
    auto built = resolve(name, arguments);
    if (built)
        pushReplacement(built->page, built->name, arguments);
    return built.has_value();
}

void Navigator::push(QWidget *page, const QString &name, const QVariantMap &arguments)
{
    if (!page)
        return;
    pushEntry(RouteEntry{name, arguments, page});
}

void Navigator::pushReplacement(QWidget *page, const QString &name, const QVariantMap &arguments)
{
    if (!page)
        return;
    // The new page goes in first so the stack is never empty in between.
    RouteEntry old;
    // On an empty stack, the replacement is a plain push.
    const bool hadTop = !m_stack.empty();
    if (hadTop) {
        old = std::move(m_stack.back());
        m_stack.pop_back();
    }
    pushEntry(RouteEntry{name, arguments, page});
    // The old page leaves only after the new one is current; its pointer is null if it was already
    // deleted.
    if (hadTop && old.page) {
        m_layout->removeWidget(old.page);
        old.page->hide();
        old.page->deleteLater();
    }
}

bool Navigator::pop()
{
    if (!canPop())
        return false;
    removeTop();
    showTop();
    return true;
}

void Navigator::popUntil(const std::function<bool(const RouteEntry &)> &predicate)
{
    bool changed = false;
    // The predicate is checked on the top before each removal. With [home, list, detail],
    // popUntilNamed("home") removes detail and then list. An absent name pops down to one route.
    // showTop runs once, so routeChanged fires once.
    while (canPop() && !predicate(m_stack.back())) {
        removeTop();
        changed = true;
    }
    if (changed)
        showTop();
}

void Navigator::popUntilNamed(const QString &name)
{
    popUntil([&name](const RouteEntry &entry) { return entry.name == name; });
}

void Navigator::removeRoutesBelowTop(const std::function<bool(const RouteEntry &)> &predicate)
{
    if (m_stack.size() < 2)
        return;
    std::vector<RouteEntry> kept;
    // The bottom-to-top order of the kept entries is preserved, and the top (the last index) is
    // skipped.
    for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
        RouteEntry &entry = m_stack[i];
        if (!predicate(entry)) {
            kept.push_back(std::move(entry));
        } else if (entry.page) {
            m_layout->removeWidget(entry.page);
            entry.page->hide();
            entry.page->deleteLater();
        }
    }
    // The top moves over unchanged; the layout's current page is not touched and no routeChanged
    // is emitted.
    kept.push_back(std::move(m_stack.back()));
    m_stack = std::move(kept);
}

QString Navigator::currentRouteName() const
{
    return m_stack.empty() ? QString() : m_stack.back().name;
}

QVariantMap Navigator::currentArguments() const
{
    return m_stack.empty() ? QVariantMap() : m_stack.back().arguments;
}

QWidget *Navigator::currentPage() const
{
    // Null on an empty stack, or when the top page was deleted before the next showTop().
    return m_stack.empty() ? nullptr : m_stack.back().page.data();
}

QStringList Navigator::routeNames() const
{
    QStringList names;
    for (const auto &entry : m_stack)
        names << entry.name;
    return names;
}

const RouteEntry *Navigator::routeOf(const QWidget *widget) const
{
    // Walks up from the widget to just below the navigator; the first ancestor that is a page on
    // the stack decides.
    for (const QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        for (const auto &entry : m_stack) {
            if (entry.page == w)
                return &entry;
        }
    }
    return nullptr;
}

Navigator *Navigator::of(const QWidget *widget)
{
    // Starts at the parent, so a navigator asking about itself finds the one around it.
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *navigator = qobject_cast<Navigator *>(w))
            return navigator;
    }
    return nullptr;
}

QVariantMap Navigator::argumentsOf(const QWidget *widget)
{
    if (Navigator *navigator = of(widget)) {
        if (const RouteEntry *entry = navigator->routeOf(widget))
            return entry->arguments;
    }
    return {};
}

void Navigator::pushEntry(RouteEntry entry)
{
    // addWidget makes the navigator the page's parent.
    m_layout->addWidget(entry.page);
    m_stack.push_back(std::move(entry));
    showTop();
}

void Navigator::removeTop()
{
    RouteEntry entry = std::move(m_stack.back());
    m_stack.pop_back();
    if (entry.page) {
        m_layout->removeWidget(entry.page);
        entry.page->hide();
        entry.page->deleteLater();
    }
}

void Navigator::showTop()
{
    // Drop entries whose page was deleted from outside.
    while (!m_stack.empty() && !m_stack.back().page)
        m_stack.pop_back();
    // An empty stack leaves the layout as it is and emits nothing.
    if (m_stack.empty())
        return;
    m_layout->setCurrentWidget(m_stack.back().page);
    emit routeChanged(m_stack.back().name);
}

} // namespace velmora::ui
