#pragma once

// Application-wide input rules, installed once on the application object:
//
// - Esc in a text field belongs to the field: it clears what was typed, or
//   leaves an empty field (the focus goes to the nearest focusable view
//   around it). It never reaches the page's back handling, so a typed
//   message or search is not thrown away by a key meant for the field.
//   Fields marked with BackRequests::passBackKeysFrom (code boxes) excepted.
// - The mouse wheel over a combo box or spin box that does not have the
//   focus scrolls the page around it (the nearest scroll area) instead of
//   changing the value; a box with the focus keeps the wheel. Boxes do not
//   take the focus from the wheel either.

#include <QObject>

class QWidget;

namespace velmora::ui {

class InputGuards : public QObject {
    Q_OBJECT
public:
    // Installs the one filter on the application; later calls do nothing.
    static void install();
    static bool isInstalled();

    // Whether `root` or a view inside it holds typed text: an editable text
    // field (line, plain or rich text edit, not part of a combo or spin box)
    // that is shown and not empty.
    static bool holdsTypedText(const QWidget *root);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    InputGuards() = default;
};

} // namespace velmora::ui
