#include "app/services/global_shortcut_service.h"

#include "platform/prefs/preferences.h"

namespace velmora::app {

namespace {
constexpr int kWatchdogMs = 60 * 1000;
constexpr qint64 kMinSecondsBetweenAttempts = 7; // an attempt needs more than this
constexpr qint64 kWindowMinutes = 59;              // a window is over once older than this
constexpr int kMaxAttemptsPerWindow = 6;

QDateTime epochLocal()
{
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}
} // namespace

GlobalShortcutService &GlobalShortcutService::instance()
{
    static GlobalShortcutService *service = new GlobalShortcutService;
    return *service;
}

GlobalShortcutService::GlobalShortcutService()
    : m_reRegisterWindowStart(epochLocal())
{
}

void GlobalShortcutService::resetForTesting()
{
    hotKeysEnabled = false;
    openAppShortcut = QStringLiteral("ctrl+shift+t");
    openSendShortcut = QStringLiteral("ctrl+shift+s");
    openAppEnabled = false;
    openSendEnabled = false;
    m_watchdog.reset();
    m_lastReRegisterAttempt.reset();
    m_reRegisterWindowStart = epochLocal();
    m_reRegisterAttempts = 0;
    m_registrationCount = 0;
    m_initialized = false;
    m_actionsStreamCreated = false;
    m_clock = nullptr;
}

void GlobalShortcutService::setClock(Clock *clock)
{
    m_clock = clock;
}

QDateTime GlobalShortcutService::now() const
{
    return (m_clock ? *m_clock : Clock::system()).currentDateTime();
}

QCoro::Task<void> GlobalShortcutService::initialize()
{
    if (m_initialized)
        co_return;
    m_initialized = true;
    // The stream is a signal of this object; it exists from here on, before
    // the first wait, so a caller that does not wait finds it at once.
    m_actionsStreamCreated = true;
    try {
        loadSettings();
    } catch (...) {
        // The fields keep what they hold; start-up goes on.
    }
    if (hotKeysEnabled)
        registerHotKeys();
    startWatchdog();
    co_return;
}

void GlobalShortcutService::loadSettings()
{
    auto &prefs = Preferences::instance();
    hotKeysEnabled = prefs.getBool(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), false);
    openAppShortcut = prefs.getString(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys),
                                      QStringLiteral("ctrl+shift+t"));
    openSendShortcut = prefs.getString(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendKeys),
                                       QStringLiteral("ctrl+shift+s"));
    openAppEnabled = prefs.getBool(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppEnabled), false);
    openSendEnabled = prefs.getBool(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendEnabled), false);
}

void GlobalShortcutService::startWatchdog()
{
    m_watchdog = std::make_unique<QTimer>();
    m_watchdog->setInterval(kWatchdogMs);
    connect(m_watchdog.get(), &QTimer::timeout, this, &GlobalShortcutService::onWatchdogTick);
    m_watchdog->start();
}

void GlobalShortcutService::onWatchdogTick()
{
    if (hotKeysEnabled)
        reRegisterIfNeeded();
}

QCoro::Task<void> GlobalShortcutService::reRegisterIfNeeded()
{
    if (!hotKeysEnabled)
        co_return;
    const QDateTime current = now();
    if (m_lastReRegisterAttempt && m_lastReRegisterAttempt->secsTo(current) <= kMinSecondsBetweenAttempts)
        co_return;
    if (m_reRegisterWindowStart.secsTo(current) / 60 > kWindowMinutes) {
        m_reRegisterWindowStart = current;
        m_reRegisterAttempts = 0;
    }
    if (m_reRegisterAttempts >= kMaxAttemptsPerWindow)
        co_return;
    ++m_reRegisterAttempts;
    m_lastReRegisterAttempt = current;
    registerHotKeys();
}

bool GlobalShortcutService::registerHotKeys()
{
    ++m_registrationCount;
    unregisterHotKeys();
    // No system-wide key grab exists in this program yet: no keys are
    // registered, which reads as success like a facility that cannot be
    // reached.
    return true;
}

void GlobalShortcutService::unregisterHotKeys()
{
    // Nothing is registered, so nothing to release.
}

} // namespace velmora::app
