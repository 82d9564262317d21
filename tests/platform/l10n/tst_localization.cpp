/*
 * Tests the Localization singleton against fixture files: reading nested or flat JSON into dotted
 * keys, falling back from the chosen language to English and then to the key, choosing plural
 * forms by each language's categories, filling "{}" arguments, storing the chosen language in
 * Preferences, relabeling earlier answers after a change, and keeping its own logging off.
 * initTestCase writes the fixtures once into a temporary directory. init runs before every test:
 * it clears the saved locale, points the singleton back at that directory and initializes it with
 * English. Localization and Preferences are process-wide, so each test depends on init to undo
 * what the previous one changed.
 */
#include "platform/l10n/localization.h"
#include "platform/prefs/preferences.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using velmora::Preferences;
using velmora::l10n::Localization;

namespace {

// On failure, QVERIFY returns only from this helper, so the test goes on. Truncate makes a rewrite
// replace the whole content.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Counts every message that reaches countingHandler, whatever its type or source.
int g_messages = 0;
void countingHandler(QtMsgType, const QMessageLogContext &, const QString &) { ++g_messages; }

} // namespace

class LocalizationTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    Localization &l10n = Localization::instance();

    QString root() const { return m_dir.path(); }

private slots:
    void initTestCase()
    {
        // The fixtures: "not_a_text" is a number, "section" is an object without "other" (a group,
        // not a plural), and ko has no file at all.
        QVERIFY(m_dir.isValid());
        // English nested, French flat: both are read as dotted keys.
        // Plural entries: an object of forms named by plural categories, nested
        // or flat; "other" makes it one.
        writeFile(root() + "/en.json", R"({
            "common": {"greeting": "Hello {}", "pair": "{} and {}", "deep": {"er": "Deep"},
                       "files": {"one": "{} file", "other": "{} files"}},
            "only_en": "English only",
            "not_a_text": 42,
            "left": {"one": "{} file of {} left", "other": "{} files of {} left"},
            "only_en_plural": {"one": "{} day", "other": "{} days"},
            "section": {"one": "not a plural: no other form"}
        })");
        // French keys are flat. Its plural uses the "many" category that French has besides one
        // and other.
        writeFile(root() + "/fr.json", R"({"common.greeting": "Bonjour {}", "common.pair": "{} et {}", "common.deep.er": "Profond",
            "common.files": {"one": "{} fichier", "many": "{} de fichiers", "other": "{} fichiers"}})");
        writeFile(root() + "/ru.json", R"({"common.files": {"one": "{} файл", "few": "{} файла", "many": "{} файлов", "other": "{} файла"},
            "left": {"one": "Остался {} файл из {}", "few": "Осталось {} файла из {}", "many": "Осталось {} файлов из {}", "other": "Осталось {} файла из {}"}})");
        writeFile(root() + "/pl.json", R"({"common.files": {"one": "{} plik", "other": "{} pliku"}})"); // few and many left out
        // Each Arabic form starts with a letter for its category (Z, O, T, F, M, X), so the
        // expected strings show which form was chosen.
        writeFile(root() + "/ar.json", R"({"common.files": {"zero": "Z{}", "one": "O{}", "two": "T{}", "few": "F{}", "many": "M{}", "other": "X{}"}})");
        // Chinese has only "other", one form for every count.
        writeFile(root() + "/zh.json", R"({"common.files": {"other": "{} 个文件"}})");
        writeFile(root() + "/de.json", R"({"common.greeting": "Hallo {}",)"); // cut off
        // Valid JSON, but not an object.
        writeFile(root() + "/ja.json", R"(["not", "an", "object"])");
        // init sets the root again before each test, because malformedFilesFallBackWithoutCrashing
        // points it elsewhere.
        l10n.setTranslationsRoot(root());
    }

    void init()
    {
        // With no saved choice, initialize uses the system locale it is given, here English.
        Preferences::instance().remove(QStringLiteral("locale"));
        l10n.setTranslationsRoot(root());
        l10n.initialize(QLocale(QLocale::English));
    }

    void supportedLanguagesInTheirOrder()
    {
        // The order is fixed as well as the set: English first, then the others.
        QCOMPARE(Localization::supportedLocales(),
                 QStringList({"en", "ar", "fr", "es", "de", "tr", "pt", "it", "zh", "ja",
                              "ko", "hi", "ru", "nl", "pl", "sv", "th", "vi", "id", "uk"}));
    }

    void nestedAndFlatKeys()
    {
        QCOMPARE(l10n.translate("common.greeting", {"Ann"}), QString("Hello Ann"));
        QCOMPARE(l10n.translate("common.deep.er"), QString("Deep"));
        // A non-text leaf is no translation.
        QCOMPARE(l10n.lookup("not_a_text"), std::nullopt);
        QVERIFY(l10n.setLocale("fr"));
        // t() goes through the singleton and uses whichever language is current.
        QCOMPARE(velmora::l10n::t("common.greeting", {"Ann"}), QString("Bonjour Ann"));
    }

    void fallbackToEnglishThenTheKey()
    {
        QVERIFY(l10n.setLocale("fr"));
        QCOMPARE(l10n.translate("only_en"), QString("English only"));
        // A key found in no file at all comes back as itself.
        QCOMPARE(l10n.translate("no.such.key"), QString("no.such.key"));
        QCOMPARE(l10n.lookup("no.such.key"), std::nullopt);
        // A language without a file at all falls back as well.
        QVERIFY(l10n.setLocale("ko"));
        QCOMPARE(l10n.translate("common.greeting", {"Ann"}), QString("Hello Ann"));
    }

    // The categories of CLDR's cardinal rules, as ICU answers them.
    void pluralCategoriesOfCounts_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("category");
        // Counts are qint64 so that rows such as en 5000000000 fit. Russian depends on the last
        // digits: 21 is "one", 11 and 111 are "many". French 1000000 is "many".
        const struct {
            const char *language;
            qint64 count;
            const char *category;
        } rows[] = {
            {"en", 0, "other"}, {"en", 1, "one"},   {"en", 2, "other"},   {"en", 5000000000LL, "other"},
            {"fr", 0, "one"},   {"fr", 1, "one"},   {"fr", 2, "other"},   {"fr", 1000000, "many"},
            {"ru", 1, "one"},   {"ru", 2, "few"},   {"ru", 5, "many"},    {"ru", 11, "many"},
            {"ru", 21, "one"},  {"ru", 22, "few"},  {"ru", 111, "many"},  {"uk", 101, "one"},
            {"pl", 1, "one"},   {"pl", 2, "few"},   {"pl", 5, "many"},    {"pl", 21, "many"},
            {"pl", 22, "few"},  {"ar", 0, "zero"},  {"ar", 1, "one"},     {"ar", 2, "two"},
            {"ar", 3, "few"},   {"ar", 11, "many"}, {"ar", 100, "other"}, {"ja", 1, "other"},
            {"zh", 2, "other"}, {"hi", 0, "one"},   {"pt", 0, "one"},     {"de", 0, "other"},
        };
        // Row names combine language and count, such as "ru 21".
        for (const auto &row : rows)
            QTest::addRow("%s %lld", row.language, static_cast<long long>(row.count)) << row.language << row.count << row.category;
    }

    void pluralCategoriesOfCounts()
    {
        QFETCH(QString, language);
        QFETCH(qint64, count);
        QFETCH(QString, category);
        // pluralCategory is static: the answer comes from the language's rules, not from the
        // loaded files.
        QCOMPARE(Localization::pluralCategory(language, count), category);
    }

    void pluralCategoriesOfLanguages()
    {
        // Categories come in a fixed order: zero, one, two, few, many, other, with those the
        // language lacks left out.
        QCOMPARE(Localization::pluralCategories("en"), QStringList({"one", "other"}));
        QCOMPARE(Localization::pluralCategories("ja"), QStringList({"other"}));
        QCOMPARE(Localization::pluralCategories("ru"), QStringList({"one", "few", "many", "other"}));
        QCOMPARE(Localization::pluralCategories("ar"), QStringList({"zero", "one", "two", "few", "many", "other"}));
        QCOMPARE(Localization::pluralCategories("fr"), QStringList({"one", "many", "other"}));
    }

    void pluralFormsChosenByTheLanguagesRules_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en one") << "en" << qint64(1) << "1 file";
        QTest::newRow("en zero") << "en" << qint64(0) << "0 files";
        QTest::newRow("en two") << "en" << qint64(2) << "2 files";
        // French 0 falls in "one", so it takes the singular form.
        QTest::newRow("fr zero is one") << "fr" << qint64(0) << "0 fichier";
        QTest::newRow("fr two") << "fr" << qint64(2) << "2 fichiers";
        // A million is French "many", which picks the "de fichiers" form.
        QTest::newRow("fr a million") << "fr" << qint64(1000000) << "1000000 de fichiers";
        QTest::newRow("ru 1") << "ru" << qint64(1) << "1 файл";
        QTest::newRow("ru 3") << "ru" << qint64(3) << "3 файла";
        QTest::newRow("ru 5") << "ru" << qint64(5) << "5 файлов";
        // 21 ends in 1 but not 11, so Russian picks "one".
        QTest::newRow("ru 21") << "ru" << qint64(21) << "21 файл";
        QTest::newRow("ar 0") << "ar" << qint64(0) << "Z0";
        QTest::newRow("ar 2") << "ar" << qint64(2) << "T2";
        // Arabic 7 is "few" and 50 is "many", shown by the leading letter of the fixture's form.
        QTest::newRow("ar 7") << "ar" << qint64(7) << "F7";
        QTest::newRow("ar 50") << "ar" << qint64(50) << "M50";
        QTest::newRow("ar 100") << "ar" << qint64(100) << "X100";
        QTest::newRow("zh one form for all") << "zh" << qint64(1) << "1 个文件";
        // A form the file leaves out: the language's "other" form.
        QTest::newRow("pl few missing") << "pl" << qint64(3) << "3 pliku";
        QTest::newRow("pl one") << "pl" << qint64(1) << "1 plik";
        // No entry in the language: English, by the English rules.
        QTest::newRow("ko falls back to English") << "ko" << qint64(1) << "1 file";
    }

    void pluralFormsChosenByTheLanguagesRules()
    {
        QFETCH(QString, language);
        QFETCH(qint64, count);
        QFETCH(QString, expected);
        QVERIFY(l10n.setLocale(language));
        // tn() puts the count into the first "{}".
        QCOMPARE(velmora::l10n::tn("common.files", count), expected);
    }

    void pluralEntriesTakeMoreArgumentsAndFallBack()
    {
        QVERIFY(l10n.setLocale("ru"));
        // Russian 2 is "few". The count fills the first "{}", and "7" fills the second.
        QCOMPARE(velmora::l10n::tn("left", 2, {"7"}), QString("Осталось 2 файла из 7"));
        QVERIFY(l10n.setLocale("fr"));
        // fr.json has no "left", so the English entry is used, and English rules pick "one" for 1.
        QCOMPARE(velmora::l10n::tn("left", 1, {"7"}), QString("1 file of 7 left"));
        QCOMPARE(velmora::l10n::tn("only_en_plural", 3), QString("3 days"));
        // A plural key found nowhere comes back as itself from translatePlural, and as nullopt
        // from lookupPlural.
        QCOMPARE(l10n.translatePlural("no.such.plural", 3), QString("no.such.plural"));
        QCOMPARE(l10n.lookupPlural("no.such.plural", 3), std::nullopt);
        // A plural entry is no plain text, and a plain text no plural entry.
        QCOMPARE(l10n.lookup("common.files"), std::nullopt);
        QCOMPARE(l10n.lookupPlural("common.greeting", 1), std::nullopt);
        // An object without an "other" form is a nested group, not a plural.
        QCOMPARE(l10n.translate("section.one"), QString("not a plural: no other form"));
        QCOMPARE(l10n.lookupPlural("section", 1), std::nullopt);
    }

    void arguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        // Each "{}" takes the next argument in order. The row names state the edge cases.
        QTest::newRow("in order") << "{} and {}" << QStringList{"a", "b"} << "a and b";
        QTest::newRow("too few keeps the rest") << "{} and {}" << QStringList{"a"} << "a and {}";
        QTest::newRow("too many ignored") << "x {}" << QStringList{"a", "b"} << "x a";
        QTest::newRow("none leaves placeholders") << "x {}" << QStringList{} << "x {}";
        // The first argument "{}" stays literal in the result. Placeholders are filled in one pass
        // over the original text, never in the inserted arguments.
        QTest::newRow("argument holding braces not re-substituted") << "{} and {}" << QStringList{"{}", "b"} << "{} and b";
        // An empty argument still uses up its placeholder.
        QTest::newRow("empty argument") << "Title{}" << QStringList{""} << "Title";
        QTest::newRow("no placeholder") << "plain" << QStringList{"a"} << "plain";
        QTest::newRow("adjacent") << "{}{}" << QStringList{"1", "2"} << "12";
    }

    void arguments()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QCOMPARE(Localization::applyArguments(text, args), expected);
    }

    void malformedFilesFallBackWithoutCrashing()
    {
        // Both broken languages are still accepted by setLocale; only their texts fall back to
        // English.
        QVERIFY(l10n.setLocale("de")); // cut-off JSON
        QCOMPARE(l10n.translate("common.greeting", {"Ann"}), QString("Hello Ann"));
        QVERIFY(l10n.setLocale("ja")); // not an object
        QCOMPARE(l10n.translate("only_en"), QString("English only"));

        // A broken English file leaves only the key itself.
        QTemporaryDir broken;
        // With the English file broken too, no fallback text is left, so translate returns the
        // key.
        writeFile(broken.path() + "/en.json", "{\"common\": ");
        // This test changes the root; init puts it back before the next test.
        l10n.setTranslationsRoot(broken.path());
        l10n.initialize(QLocale(QLocale::English));
        QCOMPARE(l10n.translate("common.greeting", {"Ann"}), QString("common.greeting"));
        QCOMPARE(l10n.lookup("common.greeting"), std::nullopt);
    }

    void chosenLanguageIsPersistedAndRestored()
    {
        // retranslated must fire exactly once per successful change.
        QSignalSpy spy(&l10n, &Localization::retranslated);
        QVERIFY(l10n.setLocale("fr"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(l10n.locale(), QString("fr"));

        // Written to the preferences file itself, under `locale`.
        QSettings onDisk(Preferences::instance().filePath(), QSettings::IniFormat);
        QCOMPARE(onDisk.value("locale").toString(), QString("fr"));

        // Next start: the saved choice wins over the system's language.
        l10n.initialize(QLocale(QLocale::German));
        QCOMPARE(l10n.locale(), QString("fr"));
        QCOMPARE(l10n.translate("common.greeting", {"Ann"}), QString("Bonjour Ann"));
    }

    void withoutSavedChoiceTheSystemLanguageOrEnglish_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QLocale>("system");
        QTest::addColumn<QString>("expected");
        // The region is dropped, so fr_CA gives "fr".
        QTest::newRow("nothing saved, system supported") << QString() << QLocale(QLocale::French, QLocale::Canada) << "fr";
        QTest::newRow("nothing saved, system unsupported") << QString() << QLocale(QLocale::Swahili) << "en";
        QTest::newRow("C locale") << QString() << QLocale::c() << "en";
        // A saved value that is not supported is passed over, and the system language uk is used.
        QTest::newRow("saved value unsupported") << "xx" << QLocale(QLocale::Ukrainian) << "uk";
        QTest::newRow("saved wins") << "sv" << QLocale(QLocale::French) << "sv";
    }

    void withoutSavedChoiceTheSystemLanguageOrEnglish()
    {
        QFETCH(QString, saved);
        QFETCH(QLocale, system);
        QFETCH(QString, expected);
        // An empty "saved" means nothing is stored; init has already removed the key.
        if (!saved.isEmpty())
            Preferences::instance().setValue("locale", saved);
        l10n.initialize(system);
        QCOMPARE(l10n.locale(), expected);
    }

    // After a change of language a text the lookup answered before is
    // found again with its key and arguments, in the new language; other
    // texts (typed, from the server) are not.
    void shownTextsRelabelAfterAChange()
    {
        l10n.setLocale(QStringLiteral("en"));
        const QString greeting = l10n.translate(QStringLiteral("common.greeting"), {QStringLiteral("Ana")});
        const QString pair = l10n.translate(QStringLiteral("common.pair"), {QStringLiteral("1"), QStringLiteral("2")});
        const QString english = l10n.translate(QStringLiteral("only_en"));
        QCOMPARE(greeting, QStringLiteral("Hello Ana"));
        // setLocale("en") while English is already active gives relabel nothing to map.
        QCOMPARE(l10n.relabel(greeting), std::nullopt);   // nothing changed yet

        QVERIFY(l10n.setLocale(QStringLiteral("fr")));
        QCOMPARE(l10n.relabel(greeting), QStringLiteral("Bonjour Ana"));
        QCOMPARE(l10n.relabel(pair), QStringLiteral("1 et 2"));
        // A text that was itself a fallback relabels to the fallback the new language gives.
        QCOMPARE(l10n.relabel(english), QStringLiteral("English only"));   // the fallback, as a lookup gives it
        // "Hello Bob" was never returned by translate, so it is not recognized.
        QCOMPARE(l10n.relabel(QStringLiteral("Hello Bob")), std::nullopt);   // never answered
        QCOMPARE(l10n.relabel(QStringLiteral("typed text")), std::nullopt);
        QCOMPARE(l10n.relabel(QString()), std::nullopt);

        // What is on screen now is French; the next change starts from it.
        const QString french = l10n.translate(QStringLiteral("common.greeting"), {QStringLiteral("Ana")});
        QVERIFY(l10n.setLocale(QStringLiteral("en")));
        QCOMPARE(l10n.relabel(french), QStringLiteral("Hello Ana"));
        // Only texts shown in the language active before the latest change are recognized. The
        // English "greeting" is two changes old.
        QCOMPARE(l10n.relabel(greeting), std::nullopt);   // two changes ago
    }

    // A text composed from a translation whose argument is a translation
    // too ("Enter {}" with "First name") relabels whole: the argument in the
    // new language as well ("Bonjour Profond", never "Bonjour Deep").
    void composedTextsRelabelTheirTranslatedArguments()
    {
        l10n.setLocale(QStringLiteral("en"));
        const QString deep = l10n.translate(QStringLiteral("common.deep.er"));
        const QString composed = l10n.translate(QStringLiteral("common.greeting"), {deep});
        // deep is a translation and relabels; "Ana" was typed and is kept as it is.
        const QString pair = l10n.translate(QStringLiteral("common.pair"), {deep, QStringLiteral("Ana")});
        QCOMPARE(composed, QStringLiteral("Hello Deep"));
        QVERIFY(l10n.setLocale(QStringLiteral("fr")));
        QCOMPARE(l10n.relabel(composed), QStringLiteral("Bonjour Profond"));
        QCOMPARE(l10n.relabel(pair), QStringLiteral("Profond et Ana"));   // a typed argument stays
        // And back: what is shown now relabels to English again.
        const QString french = *l10n.relabel(composed);
        QVERIFY(l10n.setLocale(QStringLiteral("en")));
        QCOMPARE(l10n.relabel(french), QStringLiteral("Hello Deep"));
    }

    // A count shown through a plural entry relabels with the new language's
    // form for the same count, and its extra arguments.
    void pluralTextsRelabelAfterAChange()
    {
        l10n.setLocale(QStringLiteral("en"));
        const QString three = velmora::l10n::tn("common.files", 3);
        const QString left = velmora::l10n::tn("left", 5, {QStringLiteral("9")});
        QVERIFY(l10n.setLocale(QStringLiteral("ru")));
        // The same counts under Russian rules: 3 is "few" and 5 is "many", and "9" stays as the
        // second argument.
        QCOMPARE(l10n.relabel(three), QStringLiteral("3 файла"));
        QCOMPARE(l10n.relabel(left), QStringLiteral("Осталось 5 файлов из 9"));
        // Russian 21 is "one" ("21 файл"). French picks "other" for 21, so the relabel gives "21
        // fichiers".
        const QString russian = velmora::l10n::tn("common.files", 21);
        QVERIFY(l10n.setLocale(QStringLiteral("fr")));
        QCOMPARE(l10n.relabel(russian), QStringLiteral("21 fichiers"));
    }

    void unsupportedLanguageIsRefused()
    {
        QVERIFY(l10n.setLocale("fr"));
        // The spy is created after the successful change, so it counts only the refused calls.
        QSignalSpy spy(&l10n, &Localization::retranslated);
        // setLocale accepts only the exact supported codes, unlike initialize, which maps fr_CA to
        // fr.
        QVERIFY(!l10n.setLocale("fr_FR"));
        QVERIFY(!l10n.setLocale("xx"));
        QVERIFY(!l10n.setLocale(""));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(l10n.locale(), QString("fr"));
        // A refused call leaves the saved preference as it was.
        QCOMPARE(Preferences::instance().locale(), QString("fr"));
    }

    void ownLogOutputIsOffByDefault()
    {
        QVERIFY(!l10n.loggingEnabled());
        g_messages = 0;
        // Installed only for the length of the measurement. The counter sees every message in the
        // process, not just those from Localization.
        const auto previous = qInstallMessageHandler(countingHandler);
        l10n.translate("no.such.key");
        // Switching to ja, whose file is malformed, must also stay silent while logging is off.
        l10n.setLocale("ja");
        const int whileOff = g_messages;
        l10n.setLoggingEnabled(true);
        l10n.translate("no.such.key");
        const int whileOn = g_messages - whileOff;
        // Logging is switched off and the handler restored before the comparisons: a failing
        // QCOMPARE returns early and would otherwise leave both in place.
        l10n.setLoggingEnabled(false);
        qInstallMessageHandler(previous);
        QCOMPARE(whileOff, 0);
        QVERIFY(whileOn > 0);
    }
};

QTEST_GUILESS_MAIN(LocalizationTest)
#include "tst_localization.moc"
