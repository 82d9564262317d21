// Every key the client names in a t("...") call must exist, with a non-empty
// text, in each of the 20 translation files, and every translation must carry
// as many "{}" placeholders as the English text. Every key named in a
// tn("...") call must be a plural entry in each file, with exactly the plural
// categories of that language's rules and the English "other" form's "{}".
#include "platform/l10n/localization.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// The environment variable overrides the folder built into the test, so the run can point at
// another checkout.
QString sourceDir()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_FALLBACK));
}

using velmora::l10n::Localization;

// A plural entry: forms named by plural categories only, "other" among them.
bool isPlural(const QJsonValue &value)
{
    // Rejects anything that is not an object or has no text under "other". For example {"other":
    // 3} is not plural, while {"one": "1 file", "other": "{} files"} is, as long as both names are
    // plural categories.
    if (!value.isObject() || !value.toObject().value(QStringLiteral("other")).isString())
        return false;
    const QJsonObject forms = value.toObject();
    // One member that is not a text, or whose name is not a plural category, makes the object a
    // group of keys rather than a plural entry.
    for (auto it = forms.begin(); it != forms.end(); ++it) {
        if (!it.value().isString() || !Localization::allPluralCategories().contains(it.key()))
            return false;
    }
    return true;
}

// Plural entries are kept whole (as objects) under their key.
void flatten(const QJsonObject &obj, const QString &prefix, QHash<QString, QJsonValue> &out)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // Builds the dotted path. {"tray": {"show": "Show"}} becomes the key "tray.show".
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        // Groups are walked into. Plural objects and every non-object value are stored unchanged,
        // so the later checks can report a number or an array as "not a text".
        if (it.value().isObject() && !isPlural(it.value()))
            flatten(it.value().toObject(), key, out);
        else
            out.insert(key, it.value());
    }
}

} // namespace

// initTestCase fills m_files once. Both checks then read it, so both depend on every file having
// loaded.
class TranslationKeysTest : public QObject {
    Q_OBJECT

    QHash<QString, QHash<QString, QJsonValue>> m_files; // language -> key -> value

private slots:
    void initTestCase()
    {
        const QString dir = sourceDir() + QStringLiteral("/client/assets/translations");
        for (const QString &lang : velmora::l10n::Localization::supportedLocales()) {
            QFile f(dir + QLatin1Char('/') + lang + QStringLiteral(".json"));
            // A file that is missing or cannot be parsed ends initTestCase, and with it the whole
            // test case.
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
            QVERIFY2(err.error == QJsonParseError::NoError && doc.isObject(),
                     qPrintable(f.fileName() + QStringLiteral(": ") + err.errorString()));
            QHash<QString, QJsonValue> keys;
            flatten(doc.object(), {}, keys);
            m_files.insert(lang, keys);
        }
        // The 20 supported languages must each give one entry. A language listed twice would
        // collapse into one hash entry and fail here.
        QCOMPARE(m_files.size(), 20);
    }

    void everyKeyUsedInTheCodeIsTranslated()
    {
        // t("key", ...) and the lookups by a literal key:
        // lookup(QStringLiteral("key"), ...), translate("key").
        static const QRegularExpression call(QStringLiteral(
            "(?<![A-Za-z0-9_])(t|tn|lookup|translate|lookupPlural|translatePlural)\\(\\s*(?:QStringLiteral\\(\\s*)?\"((?:[^\"\\\\]|\\\\.)*)\""));
        QStringList problems;
        int calls = 0;
        // Walks every .cpp, .h and .in file under client, recursively.
        QDirIterator it(sourceDir() + QStringLiteral("/client"), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.in")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
            const QString text = QString::fromUtf8(f.readAll());
            // The pattern needs a call name not preceded by an identifier character, so "at(" or
            // "submit(" do not match. It then takes the first literal argument, bare or wrapped in
            // QStringLiteral. Group 1 is the function name and group 2 the key text with any
            // backslash escapes kept. A key passed in a variable is not seen.
            auto matches = call.globalMatch(text);
            while (matches.hasNext()) {
                const auto match = matches.next();
                // A plural lookup is chosen by name: tn, or any matched name ending in "Plural".
                const bool plural = match.captured(1) == QLatin1String("tn") || match.captured(1).endsWith(QLatin1String("Plural"));
                const QString key = match.captured(2);
                ++calls;
                // The key is checked in every language. A key a file lacks yields an undefined
                // QJsonValue, which fails both the plural and the text test.
                for (auto lang = m_files.cbegin(); lang != m_files.cend(); ++lang) {
                    const QJsonValue v = lang.value().value(key);
                    if (plural && !isPlural(v))
                        problems << QStringLiteral("%1: key \"%2\" is no plural entry in %3.json").arg(path, key, lang.key());
                    else if (!plural && (!v.isString() || v.toString().trimmed().isEmpty()))
                        problems << QStringLiteral("%1: key \"%2\" missing or empty in %3.json").arg(path, key, lang.key());
                }
            }
        }
        // A key used several times in one source file gives identical lines. Uses in different
        // files stay separate because the path is part of each line.
        problems.removeDuplicates();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        qInfo("%d translation calls checked", calls);
    }

    // One language's plural entry against the language's categories and the
    // English entry.
    static QStringList pluralProblems(const QString &lang, const QString &key, const QJsonObject &forms, const QJsonValue &english)
    {
        QStringList problems;
        // Returns at once because the form and placeholder checks below need the English "other"
        // text.
        if (!isPlural(english))
            return {QStringLiteral("%1.json: %2 is plural, English is not").arg(lang, key)};
        const QStringList want = Localization::pluralCategories(lang);
        QStringList got;
        // got is gathered in the order of allPluralCategories, and the comparison with want is
        // order-sensitive. Missing or extra forms both fail, for example only one and other where
        // the language's rules also name few.
        for (const QString &category : Localization::allPluralCategories()) {
            if (forms.contains(category))
                got << category;
        }
        if (got != want)
            problems << QStringLiteral("%1.json: %2 has the forms %3, the language's rules %4")
                            .arg(lang, key, got.join(QLatin1Char(' ')), want.join(QLatin1Char(' ')));
        // Each form must carry as many "{}" as the English "other" form. For "{} files" that is 1.
        const int englishCount = english.toObject().value(QStringLiteral("other")).toString().count(QStringLiteral("{}"));
        for (auto it = forms.begin(); it != forms.end(); ++it) {
            const QString text = it.value().toString();
            // An empty form is reported as empty and its placeholders are not counted.
            if (text.trimmed().isEmpty())
                problems << QStringLiteral("%1.json: %2 [%3] is empty").arg(lang, key, it.key());
            else if (text.count(QStringLiteral("{}")) != englishCount)
                problems << QStringLiteral("%1.json: %2 [%3] has %4 placeholders, English %5")
                                .arg(lang, key, it.key()).arg(text.count(QStringLiteral("{}"))).arg(englishCount);
        }
        return problems;
    }

    void filesHoldNonEmptyTextsWithTheEnglishPlaceholders()
    {
        QStringList problems;
        // If no en entry exists, this is an empty hash, and every text key then reports "no
        // English text".
        const auto &en = m_files.value(QStringLiteral("en"));
        for (auto lang = m_files.cbegin(); lang != m_files.cend(); ++lang) {
            for (auto it = lang.value().cbegin(); it != lang.value().cend(); ++it) {
                // An absent English value is undefined, so pluralProblems reports "English is
                // not".
                if (isPlural(it.value())) {
                    problems << pluralProblems(lang.key(), it.key(), it.value().toObject(), en.value(it.key()));
                    continue;
                }
                // The checks run in order and stop at the first problem per key, so a key gets at
                // most one line from this loop.
                if (!it.value().isString() || it.value().toString().trimmed().isEmpty()) {
                    problems << QStringLiteral("%1.json: %2 is empty or not a text").arg(lang.key(), it.key());
                    continue;
                }
                if (!en.contains(it.key())) {
                    problems << QStringLiteral("%1.json: %2 has no English text").arg(lang.key(), it.key());
                    continue;
                }
                if (isPlural(en.value(it.key()))) {
                    problems << QStringLiteral("%1.json: %2 is plural in English only").arg(lang.key(), it.key());
                    continue;
                }
                // Counts literal "{}". "Erreur : {}" has 1; against an English text with 1 it
                // passes.
                const int mine = it.value().toString().count(QStringLiteral("{}"));
                const int english = en.value(it.key()).toString().count(QStringLiteral("{}"));
                if (mine != english)
                    problems << QStringLiteral("%1.json: %2 has %3 placeholders, English %4")
                                    .arg(lang.key(), it.key()).arg(mine).arg(english);
            }
        }
        // The loop above sees only keys a file has; this one finds English keys that some file
        // lacks.
        for (auto it = en.cbegin(); it != en.cend(); ++it) {
            for (auto lang = m_files.cbegin(); lang != m_files.cend(); ++lang) {
                if (!lang.value().contains(it.key()))
                    problems << QStringLiteral("%1.json: %2 missing").arg(lang.key(), it.key());
            }
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TranslationKeysTest)
#include "tst_translation_keys.moc"
