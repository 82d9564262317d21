/*
 * Loads translation files from JSON, flattens their nested groups into dotted keys of plain texts
 * and plural entries, and answers lookups from the chosen language, falling back to the fallback
 * locale's texts. Plural forms are picked by ICU's rules of each language, built once and cached.
 * Every answered text is remembered with its key, arguments and count, so that after setLocale the
 * texts shown before the change can be put into the new language by relabel. The stored texts
 * start empty; they are loaded by initialize, or by setLocale.
 */
#include "platform/l10n/localization.h"

#include "platform/prefs/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <memory>

namespace velmora::l10n {

namespace {

// Only these codes are accepted as a saved choice, as the system's language in initialize, or by
// setLocale; they are compared with ISO 639-1 codes.
const QStringList kSupported = {
    QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("fr"), QStringLiteral("es"),
    QStringLiteral("de"), QStringLiteral("tr"), QStringLiteral("pt"), QStringLiteral("it"),
    QStringLiteral("zh"), QStringLiteral("ja"), QStringLiteral("ko"), QStringLiteral("hi"),
    QStringLiteral("ru"), QStringLiteral("nl"), QStringLiteral("pl"), QStringLiteral("sv"),
    QStringLiteral("th"), QStringLiteral("vi"), QStringLiteral("id"), QStringLiteral("uk"),
};

// A plural entry: an object of texts named by plural categories only, with
// "other" among them. Anything else that is an object is a nested group.
bool isPluralEntry(const QJsonObject &obj)
{
    // An object without a string "other" is always a nested group, whatever its other keys are.
    if (!obj.value(QStringLiteral("other")).isString())
        return false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // One key that is not a plural category turns the whole object into a group. For example,
        // {"one": "a", "other": "b", "title": "c"} yields the plain keys "x.one", "x.other" and
        // "x.title".
        if (!it.value().isString() || !Localization::allPluralCategories().contains(it.key()))
            return false;
    }
    return true;
}

// Collects the string leaves and plural entries of `obj` under their dotted
// paths. Values that are neither (numbers, lists, null) are skipped.
template <typename Texts>
void flatten(const QJsonObject &obj, const QString &prefix, Texts &out)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Paths join with dots: {"menu": {"file": "File"}} gives the key "menu.file".
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (it.value().isObject()) {
            const QJsonObject inner = it.value().toObject();
            if (!isPluralEntry(inner)) {
                flatten(inner, key, out);
                continue;
            }
            QHash<QString, QString> forms;
            for (auto f = inner.begin(); f != inner.end(); ++f)
                forms.insert(f.key(), f.value().toString());
            out.plural.insert(key, forms);
        } else if (it.value().isString()) {
            out.plain.insert(key, it.value().toString());
        }
    }
}

// ICU's rules of one language, made once (the UI thread is the only caller).
const icu::PluralRules *rulesFor(const QString &language)
{
    // A failed lookup is cached as null too, so ICU is asked only once per language and callers
    // fall back to "other".
    static QHash<QString, std::shared_ptr<icu::PluralRules>> cache;
    auto it = cache.constFind(language);
    if (it != cache.constEnd())
        return it->get();
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(language.toLatin1().constData()), status));
    if (U_FAILURE(status))
        rules.reset();
    cache.insert(language, rules);
    return rules.get();
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

} // namespace

Localization &Localization::instance()
{
    // The pointer is never deleted, so the instance stays valid for the life of the process.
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

const QStringList &Localization::allPluralCategories()
{
    static const QStringList names = {QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"),
                                      QStringLiteral("few"),  QStringLiteral("many"), QStringLiteral("other")};
    return names;
}

QString Localization::pluralCategory(const QString &language, qint64 count)
{
    const icu::PluralRules *rules = rulesFor(language);
    if (!rules)
        return QStringLiteral("other");
    // Counts are whole numbers; ICU's integer select covers 32 bits, larger
    // counts go through the floating-point one (exact up to 2^53).
    const QString category = count >= INT32_MIN && count <= INT32_MAX ? fromIcu(rules->select(int32_t(count)))
                                                                      : fromIcu(rules->select(double(count)));
    // Any category ICU names that is not in allPluralCategories() is treated as "other".
    return allPluralCategories().contains(category) ? category : QStringLiteral("other");
}

QStringList Localization::pluralCategories(const QString &language)
{
    QStringList out;
    const icu::PluralRules *rules = rulesFor(language);
    UErrorCode status = U_ZERO_ERROR;
    // Without rules there is no enumeration, and the list becomes just "other".
    std::unique_ptr<icu::StringEnumeration> names(rules ? rules->getKeywords(status) : nullptr);
    while (names && U_SUCCESS(status)) {
        const icu::UnicodeString *name = names->snext(status);
        if (!name)
            break;
        out << fromIcu(*name);
    }
    if (!out.contains(QStringLiteral("other")))
        out << QStringLiteral("other");
    // In the order of allPluralCategories(), so lists compare.
    QStringList ordered;
    for (const QString &c : allPluralCategories()) {
        if (out.contains(c))
            ordered << c;
    }
    return ordered;
}

Localization::Texts Localization::loadLanguage(const QString &code) const
{
    Texts texts;
    // The file is "<code>.json" under the translations root, for example ".../de.json".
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
    // The fallback texts are read again on every initialize and kept for keys the chosen language
    // lacks.
    m_fallback = loadLanguage(fallbackLocale());

    QString chosen = Preferences::instance().locale();
    // An empty or unsupported saved value falls through. A German system gives "de"; a system
    // language missing from kSupported gives the fallback locale.
    if (!kSupported.contains(chosen)) {
        // No (usable) saved choice: the system's language when we have it.
        const QString system = QLocale::languageToCode(systemLocale.language(), QLocale::ISO639Part1);
        chosen = kSupported.contains(system) ? system : fallbackLocale();
    }
    m_locale = chosen;
    // The fallback texts are reused when the fallback locale is chosen, so its file is not read
    // twice.
    m_current = chosen == fallbackLocale() ? m_fallback : loadLanguage(chosen);
    m_initialized = true;
    if (m_logging)
        qDebug().noquote() << "[l10n] initialised with" << m_locale;
}

bool Localization::setLocale(const QString &code)
{
    if (!kSupported.contains(code))
        return false;
    // This covers setLocale being called before initialize.
    if (m_fallback.isEmpty())
        m_fallback = loadLanguage(fallbackLocale());
    m_current = code == fallbackLocale() ? m_fallback : loadLanguage(code);
    m_locale = code;
    m_initialized = true;
    // The texts on screen now are the ones answered before this change.
    m_answeredBefore = std::move(m_answered);
    m_answered.clear();
    // Saved so that the next initialize starts in this language.
    Preferences::instance().setValue(QString::fromLatin1(Preferences::kLocale), code);
    if (m_logging)
        qDebug().noquote() << "[l10n] language set to" << code;
    emit retranslated();
    return true;
}

std::optional<QString> Localization::lookup(const QString &key, const QStringList &args) const
{
    auto it = m_current.plain.constFind(key);
    if (it == m_current.plain.constEnd()) {
        it = m_fallback.plain.constFind(key);
        if (it == m_fallback.plain.constEnd()) {
            if (m_logging)
                qDebug().noquote() << "[l10n] missing key" << key;
            return std::nullopt;
        }
    }
    QString text = applyArguments(*it, args);
    // The result is tied to its key and arguments so that relabel can rebuild it after a language
    // change.
    remember(text, Source{key, args, std::nullopt});
    return text;
}

void Localization::remember(const QString &text, Source source) const
{
    // When the map is full it is cleared whole rather than trimmed. Texts answered earlier then
    // cannot be relabelled after the next change.
    if (m_answered.size() >= kMaxRemembered)
        m_answered.clear();
    // Two keys giving the same text share one entry, and the later source replaces the earlier
    // one.
    m_answered.insert(text, std::move(source));
}

std::optional<QString> Localization::relabel(const QString &shown) const
{
    return relabel(shown, 0);
}

std::optional<QString> Localization::relabel(const QString &shown, int depth) const
{
    if (shown.isEmpty())
        return std::nullopt;
    // The text is looked up among those answered before the last setLocale. The lookup below
    // records its result in m_answered under the new language.
    const auto it = m_answeredBefore.constFind(shown);
    if (it == m_answeredBefore.constEnd())
        return std::nullopt;
    // An argument that was itself a translation ("First name" in "Enter
    // {}") is put in the new language too, or the text would mix both.
    QStringList args = it->args;
    // The depth bound stops recursion through chains of arguments. Skipping an argument equal to
    // the shown text avoids relabelling it into itself.
    if (depth < kMaxRelabelDepth) {
        for (QString &arg : args) {
            if (arg == shown)
                continue;
            if (auto again = relabel(arg, depth + 1))
                arg = *again;
        }
    }
    // A stored count marks a plural entry, which is rebuilt with the same count.
    if (it->count)
        return lookupPlural(it->key, *it->count, args);
    return lookup(it->key, args);
}

QString Localization::translate(const QString &key, const QStringList &args) const
{
    return lookup(key, args).value_or(key);
}

std::optional<QString> Localization::lookupPlural(const QString &key, qint64 count, const QStringList &args) const
{
    // The count is the first argument: "{} files" with count 3 gives "3 files", and the caller's
    // arguments fill the later placeholders.
    const QStringList all = QStringList{QString::number(count)} + args;
    // A language's entry answers with the form of the count's category under
    // that language's rules, or with its "other" form.
    const auto formIn = [&](const Texts &texts, const QString &language) -> std::optional<QString> {
        const auto entry = texts.plural.constFind(key);
        if (entry == texts.plural.constEnd())
            return std::nullopt;
        // isPluralEntry guarantees an "other" form, so a category missing from the entry still
        // finds a text.
        const QString form = entry->value(pluralCategory(language, count), entry->value(QStringLiteral("other")));
        QString text = applyArguments(form, all);
        // The args are stored without the count string because lookupPlural adds the count again
        // when relabel calls it.
        remember(text, Source{key, args, count});
        return text;
    };
    // The current language's entry, under its own rules, wins; otherwise the fallback entry is
    // used under the fallback locale's rules.
    if (auto text = formIn(m_current, m_locale))
        return text;
    if (auto text = formIn(m_fallback, fallbackLocale()))
        return text;
    if (m_logging)
        qDebug().noquote() << "[l10n] missing plural key" << key;
    return std::nullopt;
}

QString Localization::translatePlural(const QString &key, qint64 count, const QStringList &args) const
{
    return lookupPlural(key, count, args).value_or(key);
}

// Each "{}" is replaced in order by the next argument. Once the arguments run out, the remaining
// "{}" stay as they are, and extra arguments are dropped. For example, "{} of {}" with ["2"] gives
// "2 of {}".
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

// The key is read as UTF-8. An unknown key comes back as the key itself.
QString t(const char *key, const QStringList &args)
{
    return Localization::instance().translate(QString::fromUtf8(key), args);
}

// Like t(), but the count picks the plural form and fills the first "{}".
QString tn(const char *key, qint64 count, const QStringList &args)
{
    return Localization::instance().translatePlural(QString::fromUtf8(key), count, args);
}

} // namespace velmora::l10n
