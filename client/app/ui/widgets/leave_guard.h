#pragma once

// A short question over the window: a title, a line of text, a quiet
// button that keeps things as they are and a filled one that goes on. Going
// back uses it so that what the user typed is not thrown away without a
// word; the sign-out asks with it too.

#include <QString>

#include <functional>

class QWidget;

namespace velmora::app {

struct Question {
    QString title;
    QString text;
    QString keepText;      // the quiet button: closes, nothing happens
    QString goOnText;      // the filled button: closes and runs `goOn`
    // Object names of the content and the two buttons (tests find them).
    QString name;
    QString keepName;
    QString goOnName;
    // The filled button in the error colours: going on cannot be undone.
    bool goOnIsDanger = false;
};

// Opens the question over the window of `anchor`; `goOn` runs only when the
// user chooses the filled button.
void askQuestion(QWidget *anchor, const Question &question, std::function<void()> goOn);

// Runs `leave` at once when `page` holds no typed text (see
// ui::InputGuards::holdsTypedText); otherwise asks first, and runs `leave`
// only when the user chooses to leave.
void leaveUnlessTextIsTyped(QWidget *page, std::function<void()> leave);

} // namespace velmora::app
