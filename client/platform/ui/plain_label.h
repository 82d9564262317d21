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

} // namespace velmora::ui
