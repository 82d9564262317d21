#pragma once

// A message on the error surface: an icon, the wrapped text and, when asked
// for, a close button. Text and icon are drawn in the colour the theme sets
// for content on that surface, so the message stays readable in both themes.

#include "platform/ui/theme.h"

#include <QString>
#include <QWidget>
#include <optional>

class QHBoxLayout;
class QLabel;
class QToolButton;

namespace velmora::ui {

class PlainLabel;

struct ErrorBannerOptions {
    // The kit's warning sign; false when the owner draws the icon itself.
    bool icon = true;
    // A close button at the end; it emits closeRequested.
    bool closable = false;
};

class ErrorBanner : public QWidget {
    Q_OBJECT
public:
    // The banner's background and the colour of its text and icon.
    static constexpr ColorRole kSurfaceRole = ColorRole::ErrorContainer;
    static constexpr ColorRole kContentRole = ColorRole::OnErrorContainer;

    explicit ErrorBanner(QWidget *parent = nullptr, ErrorBannerOptions options = {});

    PlainLabel *textLabel() const { return m_text; }
    QLabel *iconLabel() const { return m_icon; }
    // None unless the banner is closable.
    QToolButton *closeButton() const { return m_close; }
    QHBoxLayout *row() const { return m_row; }

    // Shows the message, or hides the banner for none.
    void setMessage(const std::optional<QString> &message);

signals:
    void closeRequested();

private:
    void paintIcons();

    bool m_drawIcon = true;
    QHBoxLayout *m_row = nullptr;
    QLabel *m_icon = nullptr;
    PlainLabel *m_text = nullptr;
    QToolButton *m_close = nullptr;
};

} // namespace velmora::ui
