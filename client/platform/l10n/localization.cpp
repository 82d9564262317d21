#include "platform/l10n/localization.h"

#include "platform/prefs/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace velmora::l10n {

namespace {

const QStringList kSupported = {
    QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("fr"), QStringLiteral("es"),
    QStringLiteral("de"), QStringLiteral("tr"), QStringLiteral("pt"), QStringLiteral("it"),
    QStringLiteral("zh"), QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("hi"),
    QStringLiteral("ru"), QStringLiteral("nl"), QStringLiteral("pl"), QStringLiteral("sv"),
    QStringLiteral("th"), QStringLiteral("vi"), QStringLiteral("id"), QStringLiteral("uk"),
};

// Collects the string leaves of `obj` under their dotted paths. Values that
// are neither strings nor objects (numbers, lists, null) are skipped.
void flatten(const QJsonObject &obj, const QString &prefix, QHash<QString, QString> &out)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (it.value().isObject())
            flatten(it.value().toObject(), key, out);
        else if (it.value().isString())
            out.insert(key, it.value().toString());
    }
}

} // namespace

Localization &Localization::instance()
{
    static Localization *l = new Localization();
    return *l;
}

Localization::Localization()
    : m_root(QStringLiteral(":/assets/translations"))
    , m_locale(fallbackLocale())
{
}

QStringList Localization::supportedLocales()
{
    return kSupported;
}

QHash<QString, QString> Localization::loadLanguage(const QString &code) const
{
    QHash<QString, QString> texts;
    QFile file(QDir(m_root).filePath(code + QStringLiteral(".json")));
    if (!file.open(QIODevice::ReadOnly)) {
        if (m_logging)
            qDebug().noquote() << "[l10n] no translation file for" << code << "at" << file.fileName();
        return texts;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        if (m_logging)
            qDebug().noquote() << "[l10n] unreadable translation file" << file.fileName() << error.errorString();
        return texts;
    }
    flatten(doc.object(), {}, texts);
    return texts;
}

void Localization::initialize()
{
    initialize(QLocale::system());
}

void Localization::initialize(const QLocale &systemLocale)
{
    m_fallback = loadLanguage(fallbackLocale());

    QString chosen = Preferences::instance().locale();
    if (!kSupported.contains(chosen)) {
        // No (usable) saved choice: the system's language when we have it.
        const QString system = QLocale::languageToCode(systemLocale.language(), QLocale::ISO639Part1);
        chosen = kSupported.contains(system) ? system : fallbackLocale();
    }
    m_locale = chosen;
    m_current = chosen == fallbackLocale() ? m_fallback : loadLanguage(chosen);
    m_initialized = true;
    if (m_logging)
        qDebug().noquote() << "[l10n] initialised with" << m_locale;
}

bool Localization::setLocale(const QString &code)
{
    if (!kSupported.contains(code))
        return false;
    if (m_fallback.isEmpty())
        m_fallback = loadLanguage(fallbackLocale());
    m_current = code == fallbackLocale() ? m_fallback : loadLanguage(code);
    m_locale = code;
    m_initialized = true;
    // The texts on screen now are the ones answered before this change.
    m_answeredBefore = std::move(m_answered);
    m_answered.clear();
    Preferences::instance().setValue(QString::fromLatin1(Preferences::kLocale), code);
    if (m_logging)
        qDebug().noquote() << "[l10n] language set to" << code;
    emit retranslated();
    return true;
}

std::optional<QString> Localization::lookup(const QString &key, const QStringList &args) const
{
    auto it = m_current.constFind(key);
    if (it == m_current.constEnd()) {
        it = m_fallback.constFind(key);
        if (it == m_fallback.constEnd()) {
            if (m_logging)
                qDebug().noquote() << "[l10n] missing key" << key;
            return std::nullopt;
        }
    }
    QString text = applyArguments(*it, args);
    if (m_answered.size() >= kMaxRemembered)
        m_answered.clear();
    m_answered.insert(text, Source{key, args});
    return text;
}

std::optional<QString> Localization::relabel(const QString &shown) const
{
    if (shown.isEmpty())
        return std::nullopt;
    const auto it = m_answeredBefore.constFind(shown);
    if (it == m_answeredBefore.constEnd())
        return std::nullopt;
    return lookup(it->key, it->args);
}

QString Localization::translate(const QString &key, const QStringList &args) const
{
    return lookup(key, args).value_or(key);
}

QString Localization::applyArguments(const QString &text, const QStringList &args)
{
    if (args.isEmpty())
        return text;
    QString out;
    out.reserve(text.size() + 16 * args.size());
    qsizetype next = 0;
    qsizetype from = 0;
    while (from < text.size()) {
        const qsizetype at = text.indexOf(QStringLiteral("{}"), from);
        if (at < 0 || next >= args.size())
            break;
        out += QStringView(text).mid(from, at - from);
        out += args.at(next++);
        from = at + 2;
    }
    out += QStringView(text).mid(from);
    return out;
}

QString t(const char *key, const QStringList &args)
{
    return Localization::instance().translate(QString::fromUtf8(key), args);
}

} // namespace velmora::l10n
