/*
 * Manages two system-wide hotkeys, "open app" and "open send". Their settings are kept in fields,
 * loaded from and saved to Preferences, and registered through a hotkey facility, either the
 * injected one or the system one. initialize() must run first: it loads settings, registers when
 * enabled, and starts a watchdog timer that retries registration under a rate limit. Each setter
 * changes one field and re-registers, restoring the old value and its registration if the facility
 * refuses, and saves only on success. Key presses go through onAction, which drops quick repeats
 * and emits actionsStream.
 */
#include "app/services/global_shortcut_service.h"

#include "platform/prefs/preferences.h"

#include <QHash>
#include <QUuid>

namespace velmora::app {

namespace {
constexpr int kWatchdogMs = 60 * 1000;
// reRegisterIfNeeded skips a retry when the last attempt was 7 seconds ago or less.
constexpr qint64 kMinSecondsBetweenAttempts = 7; // an attempt needs more than this
// Minutes are counted in whole units, so a window resets once 60 full minutes have passed.
constexpr qint64 kWindowMinutes = 59;              // a window is over once older than this
constexpr int kMaxAttemptsPerWindow = 6;

// A repeat of the same action closer than this to the last emitted one is dropped.
constexpr qint64 kSameActionMs = 500;

QDateTime epochLocal()
{
    // The window start is far in the past, so the first retry always opens a fresh window.
    return QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::LocalTime);
}

using hotkeys::Modifier;

std::optional<Modifier> getKeyModifierFromString(const QString &name)
{
    if (name == QLatin1String("ctrl"))
        return Modifier::Control;
    if (name == QLatin1String("alt"))
        return Modifier::Alt;
    if (name == QLatin1String("shift"))
        return Modifier::Shift;
    // "cmd" and "meta" are synonyms for the same modifier.
    if (name == QLatin1String("cmd") || name == QLatin1String("meta"))
        return Modifier::Command;
    return std::nullopt;
}

std::optional<int> getLogicalKeyFromString(const QString &name)
{
    // Input is expected in lower case, as both callers lower-case it first. Qt's letter key codes
    // are consecutive, so "c" gives Key_A + 2.
    if (name.size() == 1 && name.at(0) >= QLatin1Char('a') && name.at(0) <= QLatin1Char('z'))
        return Qt::Key_A + (name.at(0).unicode() - 'a');
    // "f" alone is one character and is read as a letter above, so this branch only handles "f"
    // plus one or two more characters.
    if (name.size() >= 2 && name.size() <= 3 && name.startsWith(QLatin1Char('f'))) {
        bool ok = false;
        const int n = name.mid(1).toInt(&ok);
        // "f5" gives Key_F1 + 4. "f0", "f13" and "f01" are refused, and "fx" fails here without
        // reaching the named keys.
        if (ok && n >= 1 && n <= 12 && !name.mid(1).startsWith(QLatin1Char('0')))
            return Qt::Key_F1 + (n - 1);
        return std::nullopt;
    }
    static const QHash<QString, int> named = {
        {QStringLiteral("space"), Qt::Key_Space},       {QStringLiteral("enter"), Qt::Key_Return},
        {QStringLiteral("tab"), Qt::Key_Tab},           {QStringLiteral("escape"), Qt::Key_Escape},
        {QStringLiteral("backspace"), Qt::Key_Backspace}, {QStringLiteral("delete"), Qt::Key_Delete},
        {QStringLiteral("home"), Qt::Key_Home},         {QStringLiteral("end"), Qt::Key_End},
        {QStringLiteral("pageup"), Qt::Key_PageUp},     {QStringLiteral("pagedown"), Qt::Key_PageDown},
        {QStringLiteral("up"), Qt::Key_Up},             {QStringLiteral("down"), Qt::Key_Down},
        {QStringLiteral("left"), Qt::Key_Left},         {QStringLiteral("right"), Qt::Key_Right},
    };
    const auto it = named.constFind(name);
    if (it == named.constEnd())
        return std::nullopt;
    return *it;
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
    // These defaults match those loadSettings falls back to. Resetting the timer pointer destroys
    // the watchdog, which stops its ticks.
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
    m_facility = nullptr;
    m_lastAction.reset();
    m_lastActionTime.reset();
}

void GlobalShortcutService::setClock(Clock *clock)
{
    m_clock = clock;
}

void GlobalShortcutService::setFacility(hotkeys::HotKeyFacility *facility)
{
    m_facility = facility;
}

hotkeys::HotKeyFacility &GlobalShortcutService::facility() const
{
    // Resolved on every call, so setFacility takes effect for the next registration.
    return m_facility ? *m_facility : hotkeys::systemHotKeys();
}

bool GlobalShortcutService::hotKeysAvailable() const
{
    return facility().available();
}

QDateTime GlobalShortcutService::now() const
{
    return (m_clock ? *m_clock : Clock::system()).currentDateTime();
}

QCoro::Task<void> GlobalShortcutService::initialize()
{
    // Later calls return at once, so settings are read and the watchdog started only once.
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
    // The watchdog starts even when hotkeys are off; each tick checks the switch itself.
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
    // The retry task is started without being awaited, since the timer slot cannot wait.
    if (hotKeysEnabled)
        reRegisterIfNeeded();
}

QCoro::Task<void> GlobalShortcutService::reRegisterIfNeeded()
{
    if (!hotKeysEnabled)
        co_return;
    const QDateTime current = now();
    // Trace: with the last attempt at 10:00:00, a check at 10:00:07 is skipped and one at 10:00:08
    // proceeds. In practice the 60-second watchdog sets the gap.
    if (m_lastReRegisterAttempt && m_lastReRegisterAttempt->secsTo(current) <= kMinSecondsBetweenAttempts)
        co_return;
    if (m_reRegisterWindowStart.secsTo(current) / 60 > kWindowMinutes) {
        m_reRegisterWindowStart = current;
        m_reRegisterAttempts = 0;
    }
    // After six attempts in a window, retries stop until the window has run out.
    if (m_reRegisterAttempts >= kMaxAttemptsPerWindow)
        co_return;
    ++m_reRegisterAttempts;
    m_lastReRegisterAttempt = current;
    registerHotKeys();
}

bool GlobalShortcutService::registerHotKeys()
{
    // The count rises even when the facility is missing and nothing is registered.
    ++m_registrationCount;
    // Without the facility nothing can be registered; that is a failure, so
    // the switches that depend on it stay off and the user is told.
    if (!facility().available())
        return false;
    // Releasing every hotkey first means an old binding does not stay active next to the new one.
    unregisterHotKeys();
    bool result = true;
    const auto registerOne = [&](bool enabled, const QString &text, const char *action) {
        // A disabled action counts as success, so with both actions off the result is true and
        // nothing is registered.
        if (!enabled)
            return;
        const auto hotKey = parseShortcut(text);
        if (!hotKey) {
            // A failure in one action still lets the other one register; only the result reports
            // it.
            result = false;
            return;
        }
        const QString name = QString::fromLatin1(action);
        if (!facility().registerHotKey(*hotKey, [this, name] { onAction(name); }))
            result = false;
    };
    // The callback captures the action name, so each registered key reports its own action to
    // onAction.
    registerOne(openAppEnabled, openAppShortcut, kOpenApp);
    registerOne(openSendEnabled, openSendShortcut, kOpenSend);
    return result;
}

void GlobalShortcutService::unregisterHotKeys()
{
    if (facility().available())
        facility().unregisterAll();
}

bool GlobalShortcutService::registerAfterChange(const std::function<void()> &restore)
{
    // While hotkeys are off, only the field changes; the new value is used the next time they are
    // enabled.
    if (!hotKeysEnabled)
        return true;
    unregisterHotKeys();
    if (registerHotKeys())
        return true;
    // Refused: the previous setting comes back into force.
    restore();
    registerHotKeys();
    return false;
}

void GlobalShortcutService::saveSettings()
{
    auto &prefs = Preferences::instance();
    // All five fields are written every time, whichever one changed.
    prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutEnabled), hotKeysEnabled);
    prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppKeys), openAppShortcut);
    prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendKeys), openSendShortcut);
    prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenAppEnabled), openAppEnabled);
    prefs.setValue(QString::fromLatin1(Preferences::kGlobalShortcutOpenSendEnabled), openSendEnabled);
}

QCoro::Task<bool> GlobalShortcutService::setEnabled(bool enabled)
{
    try {
        if (enabled) {
            if (!registerHotKeys()) {
                // Whatever did register is released: the switch stays off.
                unregisterHotKeys();
                co_return false;
            }
            // The switch turns on and is saved only after registration succeeded.
            hotKeysEnabled = true;
            saveSettings();
            // This replaces any running watchdog; the old timer is destroyed with its pointer.
            startWatchdog();
            co_return true;
        }
        // The watchdog keeps running after this, but its ticks do nothing while the switch is off.
        unregisterHotKeys();
        hotKeysEnabled = false;
        saveSettings();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> GlobalShortcutService::setOpenAppShortcut(QString text)
{
    // The false flag selects the open-app slot; setOpenSendShortcut passes true.
    return setShortcut(false, std::move(text));
}

QCoro::Task<bool> GlobalShortcutService::setOpenSendShortcut(QString text)
{
    return setShortcut(true, std::move(text));
}

QCoro::Task<bool> GlobalShortcutService::setShortcut(bool sendAction, QString text)
{
    try {
        // Validation runs before the field changes. It is stricter than parseShortcut: every part
        // before the key must be a known modifier, so "ctrl+x+t" is refused here.
        if (!isValidShortcut(text))
            co_return false;
        QString &slot = sendAction ? openSendShortcut : openAppShortcut;
        const QString previous = slot;
        slot = text;
        if (!registerAfterChange([&] { slot = previous; }))
            co_return false;
        saveSettings();
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<bool> GlobalShortcutService::setShortcutEnabled(QString action, bool enabled)
{
    // Any action other than kOpenSend selects the open-app switch. Unlike setShortcut, this method
    // has no catch.
    bool &slot = action == QLatin1String(kOpenSend) ? openSendEnabled : openAppEnabled;
    const bool previous = slot;
    slot = enabled;
    if (!registerAfterChange([&] { slot = previous; }))
        co_return false;
    saveSettings();
    co_return true;
}

void GlobalShortcutService::onAction(const QString &action)
{
    const QDateTime current = now();
    // Trace for one action: emitted at 0 ms, dropped at 300 ms, emitted at 600 ms. A dropped press
    // does not move the time, so 600 is measured from 0. A different action is never dropped.
    if (m_lastAction && *m_lastAction == action && m_lastActionTime
        && m_lastActionTime->msecsTo(current) < kSameActionMs)
        return;
    // Presses before initialize began have no stream to go to.
    if (!m_actionsStreamCreated)
        return;
    // The name and time are recorded only for presses that are actually emitted.
    m_lastAction = action;
    m_lastActionTime = current;
    emit actionsStream(action);
}

QString GlobalShortcutService::formatShortcutForDisplay(const QString &text)
{
    // "ctrl+shift+t" becomes "CTRL + SHIFT + T".
    QStringList parts = text.split(QLatin1Char('+'));
    for (QString &part : parts)
        part = part.trimmed().toUpper();
    return parts.join(QStringLiteral(" + "));
}

QStringList GlobalShortcutService::getSuggestedShortcuts()
{
    // Each suggestion passes isValidShortcut.
    return {QStringLiteral("ctrl+shift+t"), QStringLiteral("ctrl+alt+t"), QStringLiteral("ctrl+shift+q"),
            QStringLiteral("ctrl+alt+q"),   QStringLiteral("ctrl+shift+a"), QStringLiteral("ctrl+alt+a"),
            QStringLiteral("alt+space"),    QStringLiteral("ctrl+space")};
}

std::optional<hotkeys::HotKey> GlobalShortcutService::parseShortcut(const QString &text)
{
    const QStringList parts = text.toLower().split(QLatin1Char('+'));
    // At least one modifier part and a key are needed. "+" itself cannot be the key, because
    // splitting "ctrl++" leaves "" last.
    if (parts.size() < 2)
        return std::nullopt;
    const auto key = getLogicalKeyFromString(parts.last().trimmed());
    if (!key)
        return std::nullopt;
    hotkeys::HotKey hotKey;
    // Unknown modifier names are skipped; only known ones are kept. "Ctrl + Shift + F5" yields
    // Control, Shift and Key_F5.
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (const auto modifier = getKeyModifierFromString(parts.at(i).trimmed()))
            hotKey.modifiers.append(*modifier);
    }
    if (hotKey.modifiers.isEmpty())
        return std::nullopt;
    // A fresh identifier is made on every parse, so each registration carries a distinct id.
    hotKey.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    hotKey.key = *key;
    return hotKey;
}

bool GlobalShortcutService::isValidShortcut(const QString &text)
{
    // Empty text would split into a single part and fail anyway; this check returns early.
    if (text.isEmpty())
        return false;
    const QStringList parts = text.toLower().split(QLatin1Char('+'));
    if (parts.size() < 2 || !getLogicalKeyFromString(parts.last().trimmed()))
        return false;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (!getKeyModifierFromString(parts.at(i).trimmed()))
            return false;
    }
    return true;
}

} // namespace velmora::app
