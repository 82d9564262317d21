#pragma once

// Theme and language: the one rule every view follows.
//
// A view sets every colour it takes from the theme and every text it takes
// from the translations in ONE function, and hands it to followLook() once
// its widgets are made:
//
//   TransactionsScreen::TransactionsScreen(...)
//   {
//       ...make the widgets (no colours, no translated texts)...
//       ui::followLook(this, [this] { applyLook(); });
//   }
//
// followLook calls the function at once and again after every change of theme
// (Style::themeChanged) or language (Localization::retranslated), for as long
// as the view lives: shown, kept beneath another page, or inside a dialog.
// So the way a view is built and the way it follows a switch are the same
// code, and a screen switched while shown looks exactly as the same screen
// built afresh in the new theme and language. The function must keep what
// the user typed or chose (it sets texts and colours; it does not clear
// fields or selections); a view drawn from its state may rebuild that
// drawing from the state.
//
// On a change of language, before any view's function runs, every label,
// button, field hint, tool tip, window title, combo box entry, tab and action
// showing a text the localisation answered in the language before is
// relabelled in place with the same key (Localization::relabel). That pass
// is a safety net for plain texts; painted texts, composed texts and texts
// whose arguments change belong in the view's function.
//
// Painting code reads Style::color() and l10n::t() while it paints; such a
// widget follows with followLook(this) (its function is update()).

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

class QWidget;

namespace velmora::ui {

class Look : public QObject {
    Q_OBJECT
public:
    // Made on first use; connects itself to the theme and the language.
    static Look &instance();

    // How many changes of theme or language have been applied so far.
    int generation() const { return m_generation; }

signals:
    // After a change of theme or language was applied to every view.
    void applied();

private:
    friend void followLook(QObject *, std::function<void()>);
    Look();
    void follow(QObject *view, std::function<void()> apply);
    void applyEverywhere(bool languageChanged);

    struct Follower {
        QPointer<QObject> view;
        std::function<void()> apply;
    };
    std::vector<Follower> m_followers;
    std::size_t m_pruneAt = 64;
    int m_generation = 0;
};

// Runs `apply` now and after every change of theme or language while `view`
// (a widget, or the state object of one) lives. An empty `apply` repaints the
// widget (for widgets that paint from the theme and the translations).
void followLook(QObject *view, std::function<void()> apply = {});

} // namespace velmora::ui
