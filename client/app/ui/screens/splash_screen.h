#pragma once

#include "platform/ui/animation_controller.h"
#include "platform/core/clock.h"

#include <QByteArray>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QGraphicsOpacityEffect;

namespace velmora::app {

class BrandLogo;
class SplashLogo;

// The first screen of every run: logo, product name and subtitle fading in;
// after a pause it replaces itself with "/auth", at once when the
// application was opened with shared content.
class SplashScreen : public QWidget {
    Q_OBJECT
public:
    using ShareCheck = std::function<QCoro::Task<bool>()>;

    struct Options {
        velmora::Clock *clock = nullptr;          // default: the system clock
        ShareCheck wasLaunchedWithShareIntent; // default: the share-intent service
        std::optional<QStringList> logoAssets; // default: kLogoAssets
    };

    static constexpr int kFadeMs = 600;
    static constexpr int kPauseMs = 1500;
    // The logo images, tried in this order (resource paths).
    static const QStringList kLogoAssets;

    explicit SplashScreen(QWidget *parent = nullptr);
    explicit SplashScreen(Options options, QWidget *parent = nullptr);
    ~SplashScreen() override;

    ui::AnimationController *controller() const { return m_controller; }
    double opacity() const; // the fade's present value (the content's opacity)
    bool isLoadingLogo() const { return m_isLoadingLogo; }
    const std::optional<QByteArray> &logoBytes() const { return m_logoBytes; }
    SplashLogo *logo() const { return m_logo; }

signals:
    void logoSearchFinished();

private:
    void loadLogo();
    QCoro::Task<void> checkShareIntent();
    void leave();

    Options m_options;
    velmora::Clock &m_clock;
    ui::AnimationController *m_controller = nullptr;
    QGraphicsOpacityEffect *m_fade = nullptr;
    SplashLogo *m_logo = nullptr;
    std::optional<QByteArray> m_logoBytes;
    bool m_isLoadingLogo = true;
    bool m_left = false;
};

// The splash screen's 140 x 140 logo (with room for its shadow around it): a
// soft square while searching, the send symbol on a primary square when no
// image loaded, else the image as the brand logo's round badge with a soft
// primary shadow.
class SplashLogo : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Loading, Fallback, Image };

    explicit SplashLogo(QWidget *parent = nullptr);

    Mode mode() const { return m_mode; }
    void showLoading();
    void showFallback();
    // Answers false (and changes nothing) when the bytes are no image.
    bool showImage(const QByteArray &bytes);
    const QImage &image() const { return m_image; }

    static constexpr int kSize = 140;   // the logo
    static constexpr int kMargin = 30;  // room for the shadow around it

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Mode m_mode = Mode::Loading;
    QImage m_image;
    QWidget *m_spinner = nullptr;
    BrandLogo *m_badge = nullptr; // while an image is shown
};

} // namespace velmora::app
