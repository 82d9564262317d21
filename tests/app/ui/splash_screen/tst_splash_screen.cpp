/*
 * Tests the splash screen by hosting it at a navigator's root route with a hand-advanced clock, so
 * its fade-in, spinner, pause and hand-off to "/auth" can be stepped to the exact millisecond. The
 * Fixture builds the options the screen reads: the clock, the logo asset list and a coroutine that
 * says whether the launch carried shared content. Answer lets a test hold that answer back and
 * release it later. Each test calls start() before it touches splash, because start() pushes "/"
 * and captures the page. The logo tests wait for the asynchronous asset search, and one renders
 * the logo to check its round clip.
 */
#include "platform/core/clock.h"
#include "platform/ui/navigator.h"
#include "platform/ui/progress_indicator.h"
#include "app/ui/screens/splash_screen.h"
#include "app/ui/widgets/brand_logo.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

using namespace velmora::app;
using velmora::ManualClock;
using velmora::ui::Navigator;

namespace {

// The share check's answer, given by the test when it chooses.
class Answer : public QObject {
    Q_OBJECT
public:
    // Emits given straight away. A coroutine suspended on qCoro(&answer, &Answer::given) takes the
    // value, but its resume is queued, so answerWith() processes events after calling this.
    void give(bool shared) { emit given(shared); }
signals:
    void given(bool shared);
};

// clock and answer are declared before nav, so they are destroyed after it. The splash's options
// point at both of them.
struct Fixture {
    ManualClock clock;
    Answer answer;
    Navigator nav;
    // Becomes null once the splash is deleted, which the tests use to see that the page really
    // went away after a replacement.
    QPointer<SplashScreen> splash;
    // Left unset, the splash searches its own shipped list (see shippedIconsAreFound). An empty
    // list, as in gateOpensWhateverTheFade, is a different case: there are no assets to try.
    std::optional<QStringList> logoAssets;

    // The splash at "/", answering the share check as soon as asked when
    // immediate is set, else when the test calls answer.give().
    void start(std::optional<bool> immediate)
    {
        // A plain label as the target, so the hand-off shows only in the route name and no real
        // sign-in screen is built.
        nav.addRoute("/auth", [](const QVariantMap &) { return new QLabel("gate"); });
        nav.addRoute("/", [this, immediate](const QVariantMap &) {
            SplashScreen::Options options;
            options.clock = &clock;
            options.logoAssets = logoAssets;
            // `if (immediate)` tests whether the optional holds a value, not the value itself.
            // start(false) therefore answers false at once, while start(std::nullopt) suspends
            // until answer.give() is called.
            options.wasLaunchedWithShareIntent = [this, immediate]() -> QCoro::Task<bool> {
                if (immediate)
                    co_return *immediate;
                co_return co_await qCoro(&answer, &Answer::given);
            };
            return new SplashScreen(options);
        });
        // The page is built during this call, so currentPage() on the next line already returns
        // the splash.
        nav.pushNamed("/");
        splash = qobject_cast<SplashScreen *>(nav.currentPage());
    }
    QString route() const { return nav.currentRouteName(); }

    // Answers the share check; the waiting coroutine resumes through a queued
    // call, so the posted events are delivered here.
    void answerWith(bool shared)
    {
        answer.give(shared);
        // Delivers the queued resume, so the splash has seen the answer before the caller's next
        // check.
        QCoreApplication::processEvents();
    }
};

// Encodes a one-colour square as PNG in memory. The same bytes are written to a file and later
// compared with what the splash reports having loaded.
QByteArray pngBytes(int size, QColor color)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestSplashScreen : public QObject {
    Q_OBJECT
private slots:
    void gateOpensAfterThePause()
    {
        Fixture f;
        f.start(false);
        QVERIFY(f.splash);
        // The answer came at construction, so the pause counts from there. At kPauseMs - 1 the
        // route is still "/", and one more millisecond moves it to "/auth".
        f.clock.advance(SplashScreen::kPauseMs - 1);
        QCOMPARE(f.route(), QStringLiteral("/"));
        f.clock.advance(1);
        QCOMPARE(f.route(), QStringLiteral("/auth"));
        QCOMPARE(f.nav.depth(), 1); // replaced, not pushed
        // Polled, because the replaced page is deleted later rather than at once.
        QTRY_VERIFY(f.splash.isNull());
    }

    void pauseCountsFromTheShareAnswer()
    {
        Fixture f;
        f.start(std::nullopt);
        // With no answer yet, 5000 ms pass and nothing happens. The pause only starts when the
        // share check answers.
        f.clock.advance(5000);
        QCOMPARE(f.route(), QStringLiteral("/"));
        f.answerWith(false);
        f.clock.advance(SplashScreen::kPauseMs - 1);
        QCOMPARE(f.route(), QStringLiteral("/"));
        f.clock.advance(1);
        QCOMPARE(f.route(), QStringLiteral("/auth"));
    }

    void sharedContentSkipsThePause()
    {
        Fixture f;
        f.start(std::nullopt);
        f.clock.advance(100);
        // 100 ms into the fade the opacity is below 1. That is what makes the later check show the
        // fade was stopped, not finished.
        const double before = f.splash->opacity();
        QVERIFY(before < 1.0);
        f.answerWith(true);
        QCOMPARE(f.route(), QStringLiteral("/auth"));
        // The fade-in is cut short: it does not run on.
        QVERIFY(!f.splash->controller()->isAnimating());
        // A further 2000 ms must not push "/auth" a second time: the depth stays 1.
        f.clock.advance(2000);
        QCOMPARE(f.nav.depth(), 1);
        QCOMPARE(f.route(), QStringLiteral("/auth"));
    }

    void fadeInOverSixHundredMilliseconds()
    {
        Fixture f;
        f.start(std::nullopt);
        QCOMPARE(f.splash->opacity(), 0.0);
        // 304 ms is about half of a 600 ms fade, where a linear curve would give roughly 0.51. An
        // ease-in curve must give less at this point.
        f.clock.advance(304);
        const double half = f.splash->opacity();
        QVERIFY(half > 0.0);
        QVERIFY2(half < 0.5, "ease-in: slower at the start"); // linear would be ~0.51
        // Goes to 20 ms before the end, where the opacity is still below 1. The next 40 ms pass
        // the end, so the opacity is exactly 1 and the animation has stopped.
        f.clock.advance(SplashScreen::kFadeMs - 304 - 20);
        QVERIFY(f.splash->opacity() < 1.0);
        f.clock.advance(40);
        QCOMPARE(f.splash->opacity(), 1.0);
        QVERIFY(!f.splash->controller()->isAnimating());
    }

    void spinnerTurnsOnTheSplashClock()
    {
        // The splash's spinner keeps the splash's time, like its fade and
        // pause: a splash drawn after the same time looks the same.
        Fixture f;
        f.start(std::nullopt);
        f.nav.show();
        auto *spinner = f.splash->findChild<velmora::ui::ProgressIndicator *>();
        QVERIFY(spinner);
        QCOMPARE(spinner->angle(), 0);
        // The spinner follows the manual clock, not wall time: 160 ms of clock time turns it 60
        // degrees.
        f.clock.advance(160);
        QCOMPARE(spinner->angle(), 60);
    }

    void gateOpensWhateverTheFade()
    {
        // The pause does not wait for the fade or the logo search.
        Fixture f;
        // An empty list means there is nothing to load, yet the gate still opens at exactly
        // kPauseMs.
        f.logoAssets = QStringList{};
        f.start(false);
        f.clock.advance(SplashScreen::kPauseMs);
        QCOMPARE(f.route(), QStringLiteral("/auth"));
    }

    void goneBeforeTheAnswerDoesNothing()
    {
        Fixture f;
        f.start(std::nullopt);
        f.nav.addRoute("/login", [](const QVariantMap &) { return new QLabel("login"); });
        // The splash is replaced before the share check answers. The late answer and 3000 ms of
        // clock time must not navigate away from "/login".
        f.nav.pushReplacementNamed("/login");
        QTRY_VERIFY(f.splash.isNull());
        f.answerWith(true);
        f.clock.advance(3000);
        QCOMPARE(f.route(), QStringLiteral("/login"));
        QCOMPARE(f.nav.depth(), 1);
    }

    void noLogoAssetGivesTheSymbol()
    {
        Fixture f;
        // Neither path exists, so the search passes through Loading and ends in Fallback with no
        // bytes.
        f.logoAssets = QStringList{"/nonexistent/a.png", ":/nonexistent/b.png"};
        f.start(std::nullopt);
        QVERIFY(f.splash->isLoadingLogo());
        QCOMPARE(f.splash->logo()->mode(), SplashLogo::Mode::Loading);
        QTRY_VERIFY(!f.splash->isLoadingLogo());
        QVERIFY(!f.splash->logoBytes().has_value());
        QCOMPARE(f.splash->logo()->mode(), SplashLogo::Mode::Fallback);
    }

    void firstLoadableAssetIsUsed()
    {
        QTemporaryDir dir;
        const QString broken = dir.filePath("broken.png");
        const QString good = dir.filePath("Icon-32.png");
        const QString later = dir.filePath("later.png");
        QFile b(broken);
        QVERIFY(b.open(QIODevice::WriteOnly));
        b.write("not an image");
        b.close();
        const QByteArray goodBytes = pngBytes(32, Qt::red);
        QFile g(good);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write(goodBytes);
        g.close();
        QFile l(later);
        QVERIFY(l.open(QIODevice::WriteOnly));
        l.write(pngBytes(64, Qt::blue));
        l.close();

        Fixture f;
        // The list holds a missing file, a file that is not an image, a good PNG and a later PNG.
        // The first one that decodes wins, so `later` is never used.
        f.logoAssets = QStringList{dir.filePath("missing.png"), broken, good, later};
        f.start(std::nullopt);
        QTRY_VERIFY(!f.splash->isLoadingLogo());
        QCOMPARE(f.splash->logoBytes().value(), goodBytes);
        QCOMPARE(f.splash->logo()->mode(), SplashLogo::Mode::Image);
        // Drawn clipped to a circle: the corner stays clear, the centre is the image.
        QImage shot(f.splash->logo()->size(), QImage::Format_ARGB32);
        // Rendered on a transparent image. Both the centre and the top edge at mid-width are red,
        // so the circle touches the edge there, while the corner lies outside the circle.
        shot.fill(Qt::transparent);
        f.splash->logo()->render(&shot, QPoint(), QRegion(), QWidget::DrawChildren);
        const int m = SplashLogo::kMargin;
        QCOMPARE(shot.pixelColor(m + 70, m + 70), QColor(Qt::red));
        QCOMPARE(shot.pixelColor(m + 70, m + 2), QColor(Qt::red));
        // Outside the circle only the faint shadow shows.
        QVERIFY(shot.pixelColor(m + 2, m + 2) != QColor(Qt::red));
        QVERIFY(shot.pixelColor(m + 2, m + 2).alpha() < 60);
    }

    void shippedIconsAreFound()
    {
        // The images rendered at build time are in the resource, and the
        // search takes the first of them.
        Fixture f;
        f.start(std::nullopt);
        QTRY_VERIFY(!f.splash->isLoadingLogo());
        QCOMPARE(f.splash->logo()->mode(), SplashLogo::Mode::Image);
        QCOMPARE(f.splash->logo()->image().size(), QSize(512, 512));
        // Shown as the brand logo's badge, the one round logo of the screens.
        const QList<BrandLogo *> logos = f.splash->findChildren<BrandLogo *>();
        // Exactly one BrandLogo in the badge look, sized kSize square.
        QCOMPARE(logos.size(), 1);
        QCOMPARE(logos.first()->look(), BrandLogo::Look::Badge);
        QCOMPARE(logos.first()->size(), QSize(SplashLogo::kSize, SplashLogo::kSize));
        for (const QString &path : SplashScreen::kLogoAssets)
            QVERIFY2(QFile::exists(path), qPrintable(path));
        QImage tray(QStringLiteral(":/assets/all-icons/iOS/Icon-32.png"));
        QCOMPARE(tray.size(), QSize(32, 32));
        QImage big(QStringLiteral(":/assets/all-icons/iOS/Icon-1024.png"));
        QCOMPARE(big.size(), QSize(1024, 1024));
    }

    void textsOfTheSplash()
    {
        Fixture f;
        f.start(std::nullopt);
        auto *title = f.splash->findChild<QLabel *>("splashTitle");
        auto *subtitle = f.splash->findChild<QLabel *>("splashSubtitle");
        QVERIFY(title && subtitle);
        QCOMPARE(title->text(), QStringLiteral("Velmora"));
        QVERIFY(!subtitle->text().isEmpty());
    }
};

QTEST_MAIN(TestSplashScreen)
#include "tst_splash_screen.moc"
