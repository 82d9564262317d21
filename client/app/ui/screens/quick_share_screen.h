#pragma once

#include "platform/ui/placeholder_view.h"

#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace velmora::app {

// The quick-share view for content shared from another application; a
// placeholder page until the screen itself is built. Each value is optional.
class QuickShareScreen : public ui::PlaceholderView {
    Q_OBJECT
public:
    QuickShareScreen(std::optional<QString> text, std::optional<QStringList> files, std::optional<QString> app,
                     QWidget *parent = nullptr);

    // From route arguments: `text` (string), `files` (list of path strings)
    // and `app` (string); values of another type count as absent, other keys
    // are ignored.
    static QuickShareScreen *fromArguments(const QVariantMap &arguments, QWidget *parent = nullptr);

    const std::optional<QString> &text() const { return m_text; }
    const std::optional<QStringList> &files() const { return m_files; }
    const std::optional<QString> &app() const { return m_app; }

private:
    std::optional<QString> m_text;
    std::optional<QStringList> m_files;
    std::optional<QString> m_app;
};

} // namespace velmora::app
