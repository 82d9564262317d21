/*
 * Walks every widget of the application when the localisation emits retranslated, and swaps each
 * string it recognises for its form in the new language. relabel asks Localization::relabel for a
 * replacement and calls the setter only when one comes back and differs, so strings it does not
 * recognise, and strings that are unchanged, are left alone. relabelOne covers each widget's tool
 * tip, the window title of top-level windows, the main text of the first widget kind it matches,
 * combo box and tab entries, and the widget's own actions.
 */
#include "app/ui/retranslation.h"

#include "platform/l10n/localization.h"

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

namespace velmora::app {

namespace {

// Sets the relabelled text through `set` when `shown` was a translation.
template <typename Set>
void relabel(const QString &shown, Set set)
{
    // An empty answer or an unchanged text skips the setter, so a widget is written to only when
    // its text actually changes.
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
    // Only the first matching kind in this chain is relabelled. Combo boxes and tab bars are
    // checked separately below because none of these classes matches them.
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
        // Each entry's index is captured with it, so the setter writes back to the same slot.
        for (int i = 0; i < combo->count(); ++i)
            relabel(combo->itemText(i), [combo, i](const QString &t) { combo->setItemText(i, t); });
    } else if (auto *tabs = qobject_cast<QTabBar *>(w)) {
        for (int i = 0; i < tabs->count(); ++i)
            relabel(tabs->tabText(i), [tabs, i](const QString &t) { tabs->setTabText(i, t); });
    }
    // Actions attached to the widget, such as menu entries, carry their own text and tool tip.
    for (QAction *action : w->actions())
        relabelAction(action);
}

} // namespace

void installRetranslation()
{
    // The function-local flag keeps a second call from adding a second connection. Two connections
    // would relabel every widget twice on each change.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Using qApp as the context object ties the connection to the application's lifetime.
    QObject::connect(&l10n::Localization::instance(), &l10n::Localization::retranslated, qApp, [] {
        // Every view of the process: the window, its dialogs, menus and
        // pages kept beneath the one shown.
        for (QWidget *w : QApplication::allWidgets())
            relabelOne(w);
    });
}

} // namespace velmora::app
