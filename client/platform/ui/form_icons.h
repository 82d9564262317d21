#pragma once

#include <QColor>
#include <QIcon>

namespace velmora::ui {

// Symbols drawn in code for the form icons (mail, lock, eye, person, ...), so
// the forms need no icon font.
enum class FormIcon { Mail, Lock, Eye, EyeOff, Person, Pin, Search, Clear, ArrowUp, ArrowDown, Check, Send, Refresh, Back, OpenMail, LockOpen, Sun, Moon, ImageMissing, SystemTheme, Info, Warning };
QIcon formIcon(FormIcon icon, const QColor &color = {}, int size = 20);

} // namespace velmora::ui
