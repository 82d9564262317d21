#pragma once

// The back request as the user makes it on a page: Esc or Alt+Left that no
// view inside the page used (a text field keeps its Esc, see InputGuards),
// or the mouse back button anywhere over the page (scroll areas' viewports
// do not pass that press on, so it is watched application-wide). A dialog
// over the page (not a child of it) keeps its own keys.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

class QKeyEvent;

namespace velmora::ui {

class BackRequests : public QObject {
    Q_OBJECT
public:
    // Lives as long as `page` (its child); runs `onBack` for each request.
    BackRequests(QWidget *page, std::function<void()> onBack);
    ~BackRequests() override;

    static bool isBackKey(const QKeyEvent *event);

    // A text field whose Esc and Alt+Left are the page's back request like
    // anywhere else on the page (the boxes of a code, which hold one digit
    // each: nothing to clear or walk through). Such a field does not keep
    // Esc for itself (see InputGuards).
    static void passBackKeysFrom(QWidget *field);
    static bool passesBackKeys(const QWidget *field);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> m_page;
    std::function<void()> m_onBack;
};

} // namespace velmora::ui
