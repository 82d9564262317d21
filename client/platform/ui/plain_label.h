#pragma once

#include "platform/ui/theme.h"

#include <QLabel>

namespace velmora::ui {

// A label that never interprets its text: server- and user-provided text is
// always shown as plain text, whatever it contains.
class PlainLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainLabel(const QString &text = {}, QWidget *parent = nullptr);
    PlainLabel(const QString &text, TextRole role, QWidget *parent = nullptr);
};

// A tool tip that shows text as it is written. Qt reads any tool tip that
// looks like markup as rich text (and would load the images it names), so
// text from the server or another computer goes through here.
QString plainToolTip(const QString &text);

} // namespace velmora::ui
