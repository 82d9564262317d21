/*
 * Builds the splash page: a centred column of logo, product name, subtitle and progress ring,
 * whose opacity an animation controller raises from 0 over kFadeMs on the screen's clock. On the
 * next event-loop turn the logo search tries each asset path in order. The first path that reads
 * and decodes becomes the badge; if none does, the fallback square is shown, and
 * logoSearchFinished is emitted either way. The share check then calls leave() at once, or
 * kPauseMs later on the same clock. leave() replaces the page with "/auth" only on its first call,
 * and SplashLogo paints its own background for each of its three modes.
 */
#include "app/ui/screens/splash_screen.h"

#include "platform/l10n/localization.h"
#include "app/services/share_intent_service.h"
#include "platform/ui/navigator.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/progress_indicator.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"
#include "platform/ui/look.h"

#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace velmora::app {

// loadLogo stops at the first path here that opens, is non-empty and decodes, so the order sets
// which icon wins; Options::logoAssets replaces the whole list rather than adding to it.
const QStringList SplashScreen::kLogoAssets{
    QStringLiteral(":/assets/all-icons/Android/Icon-512.png"),
    QStringLiteral(":/assets/all-icons/Android/Icon-192.png"),
    QStringLiteral(":/assets/all-icons/iOS/Icon-1024.png"),
    QStringLiteral(":/assets/all-icons/iOS/Icon-32.png"),
    QStringLiteral(":/assets/all-icons/iOS/icon32.png"),
    QStringLiteral(":/assets/all-icons/Android/Icon-144.png"),
    QStringLiteral(":/assets/all-icons/Android/Icon-96.png"),
    QStringLiteral(":/assets/all-icons/Android/Icon-72.png"),
};

namespace {

QEasingCurve easeIn()
{
    // The usual ease-in: cubic Bezier (0.42, 0) (1, 1).
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // Control points (0.42, 0) and (1, 1), ending at (1, 1); a BezierSpline starts at (0, 0), so
    // the fade starts slowly and speeds up toward full opacity.
    curve.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(1.0, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QColor primaryColor(const QWidget *widget)
{
    const QColor primary = ui::Style::instance().color(ui::ColorRole::Primary);
    // When the style answers an invalid colour for the primary role, the widget palette's
    // Highlight is used so the logo is never painted with an invalid colour.
    return primary.isValid() ? primary : widget->palette().color(QPalette::Highlight);
}

} // namespace

SplashScreen::SplashScreen(QWidget *parent) : SplashScreen(Options{}, parent) {}

SplashScreen::SplashScreen(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_clock(m_options.clock ? *m_options.clock : velmora::Clock::system())
{
    setObjectName(QStringLiteral("splashScreen"));
    // White in the light theme, the surface colour in the dark one (both are
    // the surface role).
    ui::Style::setSurfaceRole(this, ui::ColorRole::Surface);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *content = new QWidget(this);
    // AlignCenter keeps the column at its size hint in the middle of the page instead of
    // stretching it.
    outer->addWidget(content, 0, Qt::AlignCenter);
    auto *column = new QVBoxLayout(content);
    column->setSpacing(0);

    m_logo = new SplashLogo(content);
    column->addWidget(m_logo, 0, Qt::AlignHCenter);
    // The logo widget already carries kMargin (30) of shadow room below the square, so adding 32 -
    // 30 = 2 leaves a visible gap of 32 under the logo.
    column->addSpacing(32 - SplashLogo::kMargin);

    auto *name = new ui::PlainLabel(QStringLiteral("Velmora"), content);
    name->setObjectName(QStringLiteral("splashTitle"));
    QFont nameFont = name->font();
    nameFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    name->setFont(nameFont);
    name->setStyleSheet(QStringLiteral("font-size: 32px; font-weight: 700;"));
    ui::Style::setColorRole(name, ui::ColorRole::OnSurface);
    name->setAlignment(Qt::AlignCenter);
    column->addWidget(name);
    column->addSpacing(8);

    auto *subtitle = new ui::PlainLabel(l10n::t("auth.promo.subtitle"), content);
    subtitle->setObjectName(QStringLiteral("splashSubtitle"));
    subtitle->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 400;"));
    ui::Style::setColorRole(subtitle, ui::ColorRole::OnSurfaceVariant);
    subtitle->setAlignment(Qt::AlignCenter);
    column->addWidget(subtitle);
    column->addSpacing(48);

    // Given the same clock as the fade, so a clock passed in through Options drives it as well.
    auto *progress = new ui::ProgressIndicator(20, 2.5, content, m_clock);
    progress->setObjectName(QStringLiteral("splashProgress"));
    column->addWidget(progress, 0, Qt::AlignHCenter);

    // 1. The logo search, not waited for.
    QTimer::singleShot(0, this, [this] { loadLogo(); });

    // 2. The fade-in.
    m_fade = new QGraphicsOpacityEffect(content);
    // The effect sits on the content only, so the surface background is visible from the first
    // frame while the column starts fully transparent.
    m_fade->setOpacity(0.0);
    content->setGraphicsEffect(m_fade);
    // Each valueChanged goes straight to setOpacity, so the eased curve value is the content's
    // opacity.
    m_controller = new ui::AnimationController(kFadeMs, easeIn(), m_clock, this);
    connect(m_controller, &ui::AnimationController::valueChanged, m_fade, &QGraphicsOpacityEffect::setOpacity);
    m_controller->forward();

    // 3. The share check decides how long the splash stays.
    checkShareIntent();
}

SplashScreen::~SplashScreen()
{
    // Runs before the base destructor deletes the children, including the fade effect, so the
    // controller is halted while its target still exists.
    m_controller->stop();
}

double SplashScreen::opacity() const
{
    return m_fade->opacity();
}

void SplashScreen::loadLogo()
{
    // value_or copies the built-in list when no override was given.
    const QStringList assets = m_options.logoAssets.value_or(kLogoAssets);
    for (const QString &path : assets) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        // Empty files and bytes SplashLogo cannot decode are skipped; showImage changes nothing on
        // failure, so the next path is tried against an unchanged logo.
        if (bytes.isEmpty() || !m_logo->showImage(bytes))
            continue;
        m_logoBytes = bytes;
        // Cleared before the signal so a slot reading isLoadingLogo() sees the finished state.
        m_isLoadingLogo = false;
        emit logoSearchFinished();
        return;
    }
    // No path gave an image, which includes an empty list.
    m_isLoadingLogo = false;
    m_logo->showFallback();
    emit logoSearchFinished();
}

QCoro::Task<void> SplashScreen::checkShareIntent()
{
    // The coroutine may resume after the screen was deleted; the guarded pointer is then null and
    // is checked before any member is touched.
    QPointer<SplashScreen> self(this);
    bool shared = false;
    // A check supplied in Options takes the place of the share-intent service.
    if (m_options.wasLaunchedWithShareIntent)
        shared = co_await m_options.wasLaunchedWithShareIntent();
    else
        shared = co_await ShareIntentService::instance().wasLaunchedWithShareIntent();
    if (!self)
        co_return;
    if (shared) {
        // Shared content skips the pause entirely.
        leave();
        co_return;
    }
    // The pause counts from when the share check answers, not from construction.
    m_clock.callAfter(kPauseMs, this, [this] { leave(); });
}

void SplashScreen::leave()
{
    // Later calls, from the timer or a second path, do nothing.
    if (m_left)
        return;
    m_left = true;
    m_controller->stop();
    // Without a Navigator above the screen nothing is replaced, but m_left stays set.
    if (ui::Navigator *navigator = ui::Navigator::of(this))
        navigator->pushReplacementNamed(QStringLiteral("/auth"));
}

SplashLogo::SplashLogo(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("splashLogo"));
    // 140 + 2 * 30 = 200 pixels square.
    setFixedSize(kSize + 2 * kMargin, kSize + 2 * kMargin);
    auto *spinner = new ui::ProgressIndicator(20, 2.0, this);
    // 30 + (140 - 20) / 2 = 90 on both axes, centring the 20-pixel ring in the logo square.
    spinner->move(kMargin + (kSize - 20) / 2, kMargin + (kSize - 20) / 2);
    m_spinner = spinner;
    ui::followLook(this);
}

void SplashLogo::showLoading()
{
    m_mode = Mode::Loading;
    m_image = QImage();
    // Deletes the badge and nulls the pointer in one step, so m_badge never dangles.
    delete std::exchange(m_badge, nullptr);
    m_spinner->show();
    update();
}

void SplashLogo::showFallback()
{
    m_mode = Mode::Fallback;
    m_image = QImage();
    delete std::exchange(m_badge, nullptr);
    m_spinner->hide();
    update();
}

bool SplashLogo::showImage(const QByteArray &bytes)
{
    QImage image;
    // Fails for bytes in no readable image format; the mode, image and badge are then left as they
    // were.
    if (!image.loadFromData(bytes) || image.isNull())
        return false;
    m_image = image;
    m_mode = Mode::Image;
    m_spinner->hide();
    // The image is the brand logo's badge: the same round logo as on every
    // other screen, only larger.
    delete std::exchange(m_badge, nullptr);
    // The old badge was deleted just above, so at most one badge child exists.
    m_badge = BrandLogo::badge(kSize, this, m_image);
    m_badge->move(kMargin, kMargin);
    m_badge->show();
    update();
    return true;
}

void SplashLogo::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The logo square from (30, 30) to (170, 170) inside the 200-pixel widget.
    const QRectF box(kMargin, kMargin, kSize, kSize);
    const QColor primary = primaryColor(this);
    switch (m_mode) {
    case Mode::Loading: {
        QColor soft = primary;
        // The primary colour at 8% alpha.
        soft.setAlphaF(0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(soft);
        painter.drawRoundedRect(box, 32, 32);
        break;
    }
    case Mode::Fallback: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(primary);
        painter.drawRoundedRect(box, 32, 32);
        // A 63-pixel symbol centred on (100, 100): its box starts at 100 - 31.5 = 68.5 on both
        // axes.
        const qreal symbol = 63;
        BrandLogo::paintSendSymbol(painter, QRectF(box.center() - QPointF(symbol / 2, symbol / 2), QSizeF(symbol, symbol)),
                                   Qt::white);
        break;
    }
    case Mode::Image: {
        // A soft shadow in the primary colour, 20 below the circle, blurred
        // over 30 (painted here: the page's fade is already an effect); the
        // badge itself is a child widget.
        const QPointF centre = box.center() + QPointF(0, 20);
        // 70 + 15 = 85 pixels: the gradient's outer radius around a centre 20 below the box
        // centre.
        const qreal reach = kSize / 2.0 + 15.0;
        QRadialGradient glow(centre, reach);
        QColor inner = primary;
        inner.setAlphaF(0.18);
        QColor outer = primary;
        outer.setAlphaF(0.0);
        glow.setColorAt(0.0, inner);
        // The glow stays at full inner colour out to 70 - 15 = 55 pixels (55 / 85, about 0.65),
        // then fades to transparent at 85.
        glow.setColorAt((kSize / 2.0 - 15.0) / reach, inner);
        glow.setColorAt(1.0, outer);
        painter.setPen(Qt::NoPen);
        painter.setBrush(glow);
        painter.drawEllipse(centre, reach, reach);
        break;
    }
    }
}

} // namespace velmora::app
