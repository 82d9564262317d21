#include "platform/ui/look.h"

#include "platform/l10n/localization.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/style.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>

namespace velmora::ui {

namespace {

// Sets the relabelled text through `set` when `shown` was a translation.
template <typename Set>
void relabel(const QString &shown, Set set)
{
    if (auto text = l10n::Localization::instance().relabel(shown); text && *text != shown)
        set(*text);
}

void relabelAction(QAction *action)
{
    relabel(action->text(), [action](const QString &t) { action->setText(t); });
    relabel(action->toolTip(), [action](const QString &t) { action->setToolTip(t); });
}

void relabelOne(QWidget *w)
{
    relabel(w->toolTip(), [w](const QString &t) { w->setToolTip(t); });
    if (w->isWindow())
        relabel(w->windowTitle(), [w](const QString &t) { w->setWindowTitle(t); });
    if (auto *busy = qobject_cast<BusyButton *>(w)) {
        busy->relabelKeptTexts();
        return;
    }
    if (auto *label = qobject_cast<QLabel *>(w))
        relabel(label->text(), [label](const QString &t) { label->setText(t); });
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        relabel(button->text(), [button](const QString &t) { button->setText(t); });
    else if (auto *line = qobject_cast<QLineEdit *>(w))
        relabel(line->placeholderText(), [line](const QString &t) { line->setPlaceholderText(t); });
    else if (auto *plain = qobject_cast<QPlainTextEdit *>(w))
        relabel(plain->placeholderText(), [plain](const QString &t) { plain->setPlaceholderText(t); });
    else if (auto *rich = qobject_cast<QTextEdit *>(w))
        relabel(rich->placeholderText(), [rich](const QString &t) { rich->setPlaceholderText(t); });
    else if (auto *group = qobject_cast<QGroupBox *>(w))
        relabel(group->title(), [group](const QString &t) { group->setTitle(t); });
    if (auto *combo = qobject_cast<QComboBox *>(w)) {
        for (int i = 0; i < combo->count(); ++i)
            relabel(combo->itemText(i), [combo, i](const QString &t) { combo->setItemText(i, t); });
    } else if (auto *tabs = qobject_cast<QTabBar *>(w)) {
        for (int i = 0; i < tabs->count(); ++i)
            relabel(tabs->tabText(i), [tabs, i](const QString &t) { tabs->setTabText(i, t); });
    }
    for (QAction *action : w->actions())
        relabelAction(action);
}

} // namespace

Look &Look::instance()
{
    static Look *look = new Look;
    return *look;
}

Look::Look()
{
    connect(&Style::instance(), &Style::themeChanged, this, [this] { applyEverywhere(false); });
    connect(&l10n::Localization::instance(), &l10n::Localization::retranslated, this, [this] { applyEverywhere(true); });
}

void Look::follow(QObject *view, std::function<void()> apply)
{
    if (!apply) {
        auto *widget = qobject_cast<QWidget *>(view);
        if (!widget)
            return;
        apply = [widget] { widget->update(); };
    }
    apply();
    // Views that went are dropped now and then, so a page that remakes its
    // rows on every load does not grow the list between two switches.
    if (m_followers.size() >= m_pruneAt) {
        std::erase_if(m_followers, [](const Follower &f) { return f.view.isNull(); });
        m_pruneAt = std::max<std::size_t>(64, 2 * m_followers.size());
    }
    m_followers.push_back(Follower{view, std::move(apply)});
}

void Look::applyEverywhere(bool languageChanged)
{
    ++m_generation;
    if (languageChanged)
        // Every view of the process: the window, its dialogs, menus and
        // pages kept beneath the one shown.
        for (QWidget *w : QApplication::allWidgets())
            relabelOne(w);
    std::erase_if(m_followers, [](const Follower &f) { return f.view.isNull(); });
    // In the order the views were made (a page before the parts it makes);
    // a view made by a function below was made in the new look already.
    const std::vector<Follower> followers = m_followers;
    for (const Follower &f : followers)
        if (f.view)
            f.apply();
    // Every widget shown is painted anew. One whose state changed without
    // asking for a paint (a text field's hint, shown before the change and
    // after it) would keep the old look on the screen, though the widget
    // holds the new one; a window's own update does not reach it.
    for (QWidget *w : QApplication::allWidgets())
        if (w->isVisible())
            w->update();
    emit applied();
}

void followLook(QObject *view, std::function<void()> apply)
{
    if (view)
        Look::instance().follow(view, std::move(apply));
}

} // namespace velmora::ui
