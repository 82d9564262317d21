/*
 * Keeps the preferences in one QSettings INI file, opened once by the singleton. Writes go through
 * setValue or remove, which sync to disk, reapply owner-only permissions and then emit changed.
 * The typed getters read the raw QVariant and parse it; after a reload from the file that value is
 * text. An absent or unparsable value answers the getter's default.
 */
#include "platform/prefs/preferences.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace velmora {

Preferences &Preferences::instance()
{
    // Allocated once and never deleted, so the store outlives static destruction.
    static Preferences *prefs = new Preferences();
    return *prefs;
}

Preferences::Preferences()
{
    open();
}

void Preferences::open()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(QStringLiteral("preferences.ini"));
    // The backend client may keep its session beside the preferences: the file
    // is created owner-only before QSettings first writes it (QSettings keeps
    // the permissions of an existing file when it saves).
    if (!QFile::exists(path)) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.close();
    }
    // Applied on every open, so an existing file with wider permissions is narrowed to 0600 too.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QString Preferences::filePath() const
{
    return m_settings->fileName();
}

void Preferences::flush()
{
    m_settings->sync();
    // Reapplied after each sync so the file stays 0600 whatever the save did to it.
    QFile::setPermissions(filePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

bool Preferences::contains(const QString &key) const
{
    return m_settings->contains(key);
}

QVariant Preferences::value(const QString &key, const QVariant &defaultValue) const
{
    return m_settings->value(key, defaultValue);
}

void Preferences::setValue(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
    // Written to disk before changed() is emitted, so a slot reacting to the signal finds the file
    // already updated.
    flush();
    emit changed(key);
}

void Preferences::remove(const QString &key)
{
    m_settings->remove(key);
    flush();
    emit changed(key);
}

void Preferences::reload()
{
    // Emits no changed(), so keys altered by another process are not announced to listeners.
    m_settings->sync();
}

QString Preferences::getString(const QString &key, const QString &defaultValue) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid() || !v.canConvert<QString>())
        return defaultValue;
    return v.toString();
}

bool Preferences::getBool(const QString &key, bool defaultValue) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return defaultValue;
    // A bool set in this run stays a bool inside QSettings, but one read back from the file is
    // text parsed below, e.g. " TRUE " becomes "true" and answers true.
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1"))
        return true;
    if (s == QLatin1String("false") || s == QLatin1String("0"))
        return false;
    return defaultValue;
}

qint64 Preferences::getInt(const QString &key, qint64 defaultValue) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return defaultValue;
    bool ok = false;
    // Numbers pass through their text form so file values and values set in this run parse alike:
    // " 42 " gives 42, while "4.2" or "abc" fail and answer the default.
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok ? n : defaultValue;
}

QString Preferences::themeMode() const { return getString(kThemeMode, QStringLiteral("system")); }
bool Preferences::startupEnabled() const { return getBool(kStartupEnabled, false); }
bool Preferences::globalShortcutEnabled() const { return getBool(kGlobalShortcutEnabled, false); }
QString Preferences::globalShortcutOpenAppKeys() const
{
    return getString(kGlobalShortcutOpenAppKeys, QStringLiteral("ctrl+shift+t"));
}
QString Preferences::globalShortcutOpenSendKeys() const
{
    return getString(kGlobalShortcutOpenSendKeys, QStringLiteral("ctrl+shift+s"));
}
bool Preferences::globalShortcutOpenAppEnabled() const { return getBool(kGlobalShortcutOpenAppEnabled, false); }
bool Preferences::globalShortcutOpenSendEnabled() const { return getBool(kGlobalShortcutOpenSendEnabled, false); }
QString Preferences::updateServiceLastInstalledVersion() const
{
    return getString(kUpdateServiceLastInstalledVersion);
}
bool Preferences::askWhereToSaveFiles() const { return getBool(kAskWhereToSaveFiles, false); }
QString Preferences::locale() const { return getString(kLocale); }

} // namespace velmora
