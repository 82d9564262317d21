// velmora-screens: draws the registered screen pictures of the client.
//
//   velmora-screens --out DIR --size 1280x800 --theme light|dark [--lang CODE]
//                   --email ADDR --password TEXT [--only SUBSTRING] [--setup-demo]
//                   [--switched | --check-switch] [--shard K/N]
//
// --switched draws each shot set up in the other theme and language (dark
// for light, German for English and English for any other) and switched to
// the asked ones while shown, into a folder named "...-switched".
// --check-switch draws each shot both ways, built in the asked theme and
// language and switched into them, and compares what they show (the texts
// of every widget and the pixels); each shot that differs is named with the
// first difference, its two pictures are written as <name>-built.png and
// <name>-switched.png, and the exit status is 1.
// --shard K/N draws only every N-th shot in name order (after --only),
// from the K-th on, so runs can share the shots out.
//
// The backend comes from VELMORA_BACKEND_URL / VELMORA_ANON_KEY like the
// program's. --setup-demo creates the demo account (or signs in to it) with
// two registered devices, this computer and a phone, and friends (two
// accepted, one request received, one sent), and exits.

#include "screens.h"

#include "app/providers/theme_provider.h"
#include "app/services/device_service.h"
#include "app/services/friends_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "app/services/transfer_service.h"
#include "app/ui/screens/friends/friends_screen.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/quick_share_screen.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/support/support_ui.h"
#include "platform/backend/supabase_client.h"
#include "app/ui/velmora_app.h"
#include "platform/backend/secret_store.h"
#include "platform/core/clock.h"
#include "platform/dialogs/modal_dialog.h"
#include "platform/l10n/localization.h"
#include "platform/ui/navigator.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include "velmora_test/look_compare.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsEffect>
#include <QJsonArray>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

using namespace velmora;

namespace velmora::screens {

std::vector<Shot> &shotRegistry()
{
    static std::vector<Shot> shots;
    return shots;
}

namespace {

// The wall clock of the run: fixed at the driver's start, so both builds of
// a shot read the same instant ("2 min ago" stays "2 min ago" across a
// minute); its timers are the system's, so animations and waits still run.
class RunClock final : public Clock {
public:
    qint64 now() const override { return Clock::system().now(); }
    qint64 epochMs() const override { return m_epochMs; }
    void callAfter(int delayMs, QObject *context, std::function<void()> fn) override
    {
        Clock::system().callAfter(delayMs, context, std::move(fn));
    }

private:
    const qint64 m_epochMs = QDateTime::currentMSecsSinceEpoch();
};

} // namespace

Clock &runClock()
{
    static RunClock clock;
    return clock;
}

ManualClock &shotClock()
{
    static ManualClock clock;
    static const bool fixed = [] {
        clock.setEpochMs(runClock().epochMs());
        return true;
    }();
    Q_UNUSED(fixed);
    return clock;
}

std::unique_ptr<ManualClock> stillClock()
{
    auto clock = std::make_unique<ManualClock>();
    clock->setEpochMs(runClock().epochMs());
    return clock;
}

void closeDialogs(ShotContext &c)
{
    for (auto *dialog : c.window->findChildren<dialogs::ModalDialog *>())
        if (!dialog->isClosed())
            dialog->close();
    c.settle(200);
}

} // namespace velmora::screens

namespace {

template <typename T>
T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(task);
            else
                result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done) {
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done)
        throw std::runtime_error("timed out");
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Moves the shots' clock up to `to` ms past `from`, in frames.
void advanceShotClock(qint64 from, qint64 to)
{
    auto &clock = screens::shotClock();
    while (clock.now() - from < to)
        clock.advance(qMin<qint64>(16, to - (clock.now() - from)));
}

// Runs the event loop for `ms`; the shots' clock moves with it and has moved
// by exactly `ms` at the end, however busy the machine, so an animation
// begun in a shot stands at the same phase in every build of it.
void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    const qint64 from = screens::shotClock().now();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        advanceShotClock(from, qMin<qint64>(timer.elapsed(), ms));
    }
    advanceShotClock(from, ms);
}

// Runs the event loop until `done` holds; the shots' clock moves with it
// unless `stillShotClock` (the driver's own waits between the builds of a
// shot, which a shot's animations must not see).
bool waitFor(const std::function<bool()> &done, int timeoutMs, bool stillShotClock = false)
{
    QElapsedTimer timer;
    timer.start();
    const qint64 from = screens::shotClock().now();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!stillShotClock)
            advanceShotClock(from, timer.elapsed());
    }
    return true;
}

// Runs the event loop until the route `name` has been on top of the
// navigator for a while (no replacement under way), or 20 s passed.
bool awaitRoute(app::VelmoraApp &view, const QString &name)
{
    QElapsedTimer total, steady;
    total.start();
    steady.start();
    QWidget *page = nullptr;
    while (total.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ui::Navigator *nav = view.navigator();
        if (nav->currentRouteName() != name || nav->currentPage() != page) {
            page = nav->currentRouteName() == name ? nav->currentPage() : nullptr;
            steady.restart();
            continue;
        }
        if (steady.elapsed() >= 600)
            return true;
    }
    return false;
}

// A page that listens to no session change, put in place before the session
// changes, so that no screen of a shot routes on its own afterwards.
void parkRoute(app::VelmoraApp &view)
{
    auto *blank = new QWidget;
    blank->setObjectName(QStringLiteral("screensParking"));
    view.navigator()->pushReplacement(blank, QStringLiteral("/screens-parking"));
    settle(100);
}

void signInQuietly(app::VelmoraApp &view, const QString &email, const QString &password)
{
    parkRoute(view);
    run(app::SupabaseService::instance().client().auth().signInWithPassword(email, password));
    // The gate routes a signed-in user with a registered computer to the
    // dashboard; the shots start from there.
    view.navigator()->pushReplacementNamed(QStringLiteral("/auth"));
    if (!awaitRoute(view, QStringLiteral("/dashboard")))
        throw std::runtime_error("the gate did not reach /dashboard after signing in (it shows "
                                 + view.navigator()->currentRouteName().toStdString() + ")");
}

void signOutQuietly(app::VelmoraApp &view)
{
    parkRoute(view);
    run(app::SupabaseService::instance().signOut());
    settle(200);
}

// What a shot leaves over the window (dialogs, pages laid over it) goes
// before the next one, so that each picture shows only what its name says.
void clearLeftovers(app::VelmoraApp &view)
{
    for (auto *dialog : view.findChildren<dialogs::ModalDialog *>())
        dialog->close();
    for (auto *widget : view.findChildren<QWidget *>())
        if (widget->property(screens::kOverlayProperty).toBool())
            widget->deleteLater();
    // A bar that waits for its action (a saved file's "Show in folder") would
    // stand over every later picture.
    if (auto *bars = view.findChild<ui::SnackBars *>()) {
        bars->clearQueue();
        bars->removeCurrent();
    }
    settle(150);
}

QJsonObject demoNames() { return QJsonObject{{"first_name", "Robin"}, {"last_name", "Ellis"}}; }

QJsonObject demoPhone(const QString &userId)
{
    return QJsonObject{{"device_id", "demo-phone-hardware-id"}, {"name", "Robin's Phone"}, {"short_name", "RP"},
                       {"icon", "phone_android"}, {"color", "ff4caf50"}, {"platform", "android"},
                       {"user_id", userId}, {"is_online", true}};
}

QCoro::Task<void> setupDemo(QString email, QString password)
{
    auto &session = app::SupabaseService::instance();
    bool known = true;
    try {
        auto signIn = session.client().auth().signInWithPassword(email, password);
        co_await signIn;
    } catch (...) {
        known = false;
    }
    if (!known) {
        const QJsonObject names = demoNames();
        auto signUp = session.client().auth().signUp(email, password, names);
        co_await signUp;
    }
    // The profile row as the profile form saves it, so the settings page and
    // the header name the same person in every picture.
    QJsonObject profile = demoNames();
    profile.insert(QStringLiteral("country"), QStringLiteral("United Kingdom"));
    auto saving = session.saveProfile(profile);
    co_await saving;
    auto list = app::DeviceService::instance().getUserDevices();
    const auto devices = co_await list;
    if (!devices.isEmpty())
        co_return;
    auto mine = app::DeviceService::instance().registerCurrentDevice(QColor(0xFF2196F3), QStringLiteral("laptop"),
                                                                     QStringLiteral("Work Laptop"), QStringLiteral("WL"));
    co_await mine;
    const QJsonObject phone = demoPhone(session.currentUser()->id());
    auto insert = session.client().from(QStringLiteral("devices")).insert(QJsonArray{phone}).execute();
    co_await insert;
    // The rest in a request of their own: a batch names the union of its rows'
    // columns, and these rows leave the owner and presence to their defaults.
    auto others = session.client().from(QStringLiteral("devices")).insert(velmora::screens::demoDeviceRows()).execute();
    co_await others;
}

// Friends of the demo account: Sam and Lee accepted, Alex's request waiting,
// and Robin's own request to Jo not yet answered.
QCoro::Task<void> setupFriends(QString email, QString password)
{
    auto &session = app::SupabaseService::instance();
    auto &friends = app::FriendsService::instance();
    const QStringList senders{QStringLiteral("sam.park"), QStringLiteral("lee.chen"), QStringLiteral("alex.moreau")};
    const QStringList firstNames{QStringLiteral("Sam"), QStringLiteral("Lee"), QStringLiteral("Alex")};
    const QStringList lastNames{QStringLiteral("Park"), QStringLiteral("Chen"), QStringLiteral("Moreau")};
    for (int i = 0; i < senders.size(); ++i) {
        const QJsonObject names{{"first_name", firstNames[i]}, {"last_name", lastNames[i]}};
        auto signUp = session.client().auth().signUp(senders[i] + QStringLiteral("@example.com"), password, names);
        co_await signUp;
        auto profile = session.saveProfile(names);   // the profile row others see
        co_await profile;
        auto asking = friends.sendFriendRequest(email);
        co_await asking;
        auto leaving = session.signOut();
        co_await leaving;
    }
    const QJsonObject jo{{"first_name", "Jo"}, {"last_name", "Baker"}};
    auto joining = session.client().auth().signUp(QStringLiteral("jo.baker@example.com"), password, jo);
    co_await joining;
    auto joProfile = session.saveProfile(jo);
    co_await joProfile;
    auto joLeaving = session.signOut();
    co_await joLeaving;

    auto signIn = session.client().auth().signInWithPassword(email, password);
    co_await signIn;
    auto reading = friends.fetchFriendsSummary();
    const std::optional<velmora::app::FriendsSummary> summary = co_await reading;
    for (const velmora::app::FriendRequestEntry &request : summary ? summary->pending_requests : QList<velmora::app::FriendRequestEntry>()) {
        if (request.email.startsWith(QLatin1String("alex.")))
            continue;
        auto accepting = friends.acceptFriendRequest(request.id);
        co_await accepting;
    }
    auto asking = friends.sendFriendRequest(QStringLiteral("jo.baker@example.com"));
    co_await asking;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("velmora"));
    QApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QString out = QStringLiteral("build/screens");
    QSize size(1280, 800);
    bool dark = false;
    QString email, password, only;
    QString language = QStringLiteral("en");
    bool demo = false;
    bool switched = false, checkSwitch = false;
    int shard = 0, shards = 1;
    const QStringList args = application.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString a = args[i];
        auto value = [&] { return i + 1 < args.size() ? args[++i] : QString(); };
        if (a == QLatin1String("--out"))
            out = value();
        else if (a == QLatin1String("--size")) {
            const QStringList wh = value().split(QLatin1Char('x'));
            if (wh.size() == 2)
                size = QSize(wh[0].toInt(), wh[1].toInt());
        } else if (a == QLatin1String("--theme"))
            dark = value() == QLatin1String("dark");
        else if (a == QLatin1String("--email"))
            email = value();
        else if (a == QLatin1String("--password"))
            password = value();
        else if (a == QLatin1String("--lang"))
            language = value();
        else if (a == QLatin1String("--only"))
            only = value();
        else if (a == QLatin1String("--shard")) {
            const QStringList kn = value().split(QLatin1Char('/'));
            bool kOk = false, nOk = false;
            if (kn.size() == 2) {
                shard = kn[0].toInt(&kOk);
                shards = kn[1].toInt(&nOk);
            }
            if (!kOk || !nOk || shards < 1 || shard < 1 || shard > shards) {
                std::fprintf(stderr, "velmora-screens: --shard needs K/N with 1 <= K <= N\n");
                return 2;
            }
            --shard;
        } else if (a == QLatin1String("--setup-demo"))
            demo = true;
        else if (a == QLatin1String("--switched"))
            switched = true;
        else if (a == QLatin1String("--check-switch"))
            checkSwitch = true;
        else {
            std::fprintf(stderr, "velmora-screens: unknown argument %s\n", qPrintable(a));
            return 2;
        }
    }

    QTemporaryDir store;
    app::SupabaseServiceOptions options;
    options.secretStore = std::make_shared<backend::FileSecretStore>(store.filePath(QStringLiteral("secrets.ini")));
    options.autoRefreshToken = false;
    app::SupabaseService::instance().configure(options);
    l10n::Localization::instance().initialize(QLocale(language));
    try {
        run(app::SupabaseService::instance().initialize());
        if (demo) {
            run(setupDemo(email, password));
            run(setupFriends(email, password));
            return 0;
        }
        run(app::themeProviderProvider().setThemeMode(dark ? app::ThemeMode::Dark : app::ThemeMode::Light));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velmora-screens: %s\n", e.what());
        return 1;
    }

    // Every text that follows the wall clock reads the run's one instant.
    app::FriendsScreen::setClock(&screens::runClock());
    app::TransferService::setClock(&screens::runClock());
    app::support_ui::setClock(&screens::runClock());
    app::TransactionDetailsDialogState::setNow([] { return screens::runClock().currentDateTime(); });
    // The pages' animations run on the shots' clock.
    app::SendScreenState::setClock(&screens::shotClock());
    app::QuickShareScreenState::setClock(&screens::shotClock());

    auto shots = screens::shotRegistry();
    std::stable_sort(shots.begin(), shots.end(), [](const screens::Shot &a, const screens::Shot &b) { return a.name < b.name; });
    // --only, then every N-th shot from the K-th on (--shard): the shots of
    // one area (the settings' many dialogs) are dealt out over the shards.
    std::erase_if(shots, [&](const screens::Shot &shot) { return !only.isEmpty() && !shot.name.contains(only); });
    {
        std::vector<screens::Shot> dealt;
        for (std::size_t i = std::size_t(shard); i < shots.size(); i += std::size_t(shards))
            dealt.push_back(shots[i]);
        shots = std::move(dealt);
    }

    app::VelmoraApp view;
    view.resize(size);
    view.show();
    settle(800);

    const QString folder = QDir(out).filePath(QStringLiteral("%1x%2-%3%4%5").arg(size.width()).arg(size.height()).arg(dark ? "dark" : "light",
        language == QLatin1String("en") ? QString() : QLatin1Char('-') + language,
        switched ? QStringLiteral("-switched") : checkSwitch ? QStringLiteral("-check") : QString()));
    QDir().mkpath(folder);
    auto save = [&](const QString &name) {
        const QString file = QDir(folder).filePath(name + QStringLiteral(".png"));
        if (!view.grab().save(file))
            std::fprintf(stderr, "velmora-screens: cannot write %s\n", qPrintable(file));
        else
            std::printf("%s\n", qPrintable(file));
    };
    int failures = 0;
    // The other look a switched shot is set up in, and the switch itself.
    const bool otherDark = !dark;
    const QString otherLanguage = language == QLatin1String("en") ? QStringLiteral("de") : QStringLiteral("en");
    const auto applyLook = [&view](bool toDark, const QString &toLanguage) {
        if (ui::Style::instance().theme().dark == toDark && l10n::Localization::instance().locale() == toLanguage)
            return;
        run(app::themeProviderProvider().setThemeMode(toDark ? app::ThemeMode::Dark : app::ThemeMode::Light));
        l10n::Localization::instance().setLocale(toLanguage);
        // The cross-fade of the theme change ends: the old look's picture,
        // laid over the view with a fading effect, is gone.
        const auto fading = [&view] {
            for (auto *label : view.findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
                if (label->graphicsEffect())
                    return true;
            return false;
        };
        if (!waitFor([&] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); return !fading(); }, 10000, true))
            throw std::runtime_error("the theme's cross-fade did not end");
        // What the switch posted (restyles, relayouts) is done.
        QElapsedTimer after;
        after.start();
        waitFor([&after] { return after.elapsed() >= 200; }, 10000, true);
    };
    // The start-up routing (splash, gate) ends on the sign-in page of the
    // signed-out driver; no shot starts before it has.
    if (!awaitRoute(view, QStringLiteral("/login"))) {
        std::fprintf(stderr, "velmora-screens: the start-up routing did not reach /login\n");
        return 1;
    }
    for (const auto &shot : shots) {
        try {
            auto &session = app::SupabaseService::instance();
            if (shot.needs == screens::ShotNeeds::SignedIn && !session.currentUser())
                signInQuietly(view, email, password);
            if (shot.needs == screens::ShotNeeds::SignedOut && session.currentUser())
                signOutQuietly(view);
            // A shot before that failed half-way may have left the other look.
            applyLook(dark, language);
            screens::ShotContext context;
            context.window = &view;
            context.navigator = view.navigator();
            context.size = size;
            context.dark = dark;
            context.demoEmail = email;
            context.settle = settle;
            context.waitFor = [](std::function<bool()> done, int timeoutMs) { return waitFor(done, timeoutMs); };
            context.capture = save;
            if (checkSwitch) {
                // Built in the asked look, from a route that holds nothing
                // of the shot before.
                parkRoute(view);
                shot.setup(context);
                settle(300);
                const QImage built = view.grab().toImage();
                const QStringList builtTexts = test_support::shownTexts(&view);
                clearLeftovers(view);
                parkRoute(view);
                applyLook(otherDark, otherLanguage);
                context.dark = otherDark;
                shot.setup(context);
                settle(300);
                applyLook(dark, language);
                const QImage switchedImage = view.grab().toImage();
                const QStringList switchedTexts = test_support::shownTexts(&view);
                const QString why = test_support::lookDifference(switchedTexts, switchedImage, builtTexts, built);
                if (!why.isEmpty()) {
                    ++failures;
                    std::fprintf(stderr, "velmora-screens: %s switched differs from built: %s\n", qPrintable(shot.name), qPrintable(why));
                    built.save(QDir(folder).filePath(shot.name + QStringLiteral("-built.png")));
                    switchedImage.save(QDir(folder).filePath(shot.name + QStringLiteral("-switched.png")));
                } else {
                    std::printf("%s: switched as built\n", qPrintable(shot.name));
                }
            } else if (switched) {
                applyLook(otherDark, otherLanguage);
                context.dark = otherDark;
                shot.setup(context);
                settle(300);
                applyLook(dark, language);
                save(shot.name);
            } else {
                shot.setup(context);
                settle(300);
                save(shot.name);
            }
        } catch (const std::exception &e) {
            ++failures;
            std::fprintf(stderr, "velmora-screens: shot %s failed: %s\n", qPrintable(shot.name), e.what());
        }
        clearLeftovers(view);
    }
    return failures ? 1 : 0;
}
