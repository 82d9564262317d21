#pragma once

#include <QWidget>

namespace velmora::ui {
class PlainLabel;
}

namespace velmora::app {

// The promotional panel beside the sign-in and registration forms, on a
// background of its own. Its content, centred and at most 720 x 700, runs top
// to bottom: the application icon (36 x 36, clipped to a circle) with the
// product name, the illustration scaled to fit the free height (corners
// rounded by 24 except the bottom-left one), the title and the subtitle.
class PromoPanel : public QWidget {
    Q_OBJECT
public:
    enum class IconFallback {
        None,        // nothing in the icon's place when it cannot be loaded
        BrandLogo,   // the brand logo at size 32 instead
    };

    PromoPanel(const QString &illustrationPath, IconFallback iconFallback, QWidget *parent = nullptr);

    // The screen sets (and re-translates) their texts.
    ui::PlainLabel *title() const { return m_title; }
    ui::PlainLabel *subtitle() const { return m_subtitle; }
    QWidget *illustration() const { return m_illustration; }

private:
    ui::PlainLabel *m_title = nullptr;
    ui::PlainLabel *m_subtitle = nullptr;
    QWidget *m_illustration = nullptr;
};

} // namespace velmora::app
