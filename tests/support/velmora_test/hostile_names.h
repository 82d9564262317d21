#pragma once

// Names from the server or another computer that Qt would read as markup
// (an image it would load, bold, a link) if a widget let it: every widget
// that shows outside text is tried with each of them.

#include <QList>
#include <QPair>
#include <QString>

namespace velmora::test_support {

inline QList<QPair<const char *, QString>> hostileNames()
{
    return {
        {"image", QStringLiteral("<img src=\"/dev/zero\">.bin")},
        {"bold", QStringLiteral("<b>x</b>")},
        {"link", QStringLiteral("<a href=\"file:///etc/passwd\">pw</a>")},
    };
}

} // namespace velmora::test_support
