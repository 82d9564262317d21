// scripts/l10n-merge against a translations folder of the test's own.
#include "platform/l10n/localization.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using velmora::l10n::Localization;

namespace {

// Path of the merge script. The VELMORA_SOURCE_DIR environment variable, when set, replaces the
// compile-time VELMORA_SOURCE_DIR_FALLBACK, so the test can run against a source tree elsewhere.
QString script()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_FALLBACK))
        + QStringLiteral("/scripts/l10n-merge");
}

// One key's entry with a distinct text per language: "<english> (<lang>)".
QJsonObject entry(const QString &english)
{
    QJsonObject o;
    // English gets the plain text and every other language gets a suffix, so no translation ever
    // equals the English. The refusals test shows the script rejects such equal texts as "English
    // copy". Example: entry("Last") gives en "Last" and de "Last (de)".
    for (const QString &lang : Localization::supportedLocales())
        o.insert(lang, lang == QLatin1String("en") ? english : english + QStringLiteral(" (") + lang + QLatin1Char(')'));
    return o;
}

// A plural entry: each language with the forms of its own rules,
// "<english form> (<lang> <category>)".
QJsonObject pluralEntry(const QString &one, const QString &other)
{
    QJsonObject o;
    for (const QString &lang : Localization::supportedLocales()) {
        QJsonObject forms;
        // The forms follow each language's own categories, so every language passes the script's
        // plural check. For example, ja gets only "other", ar gets six forms, and ru few becomes
        // "{} files (ru few)".
        for (const QString &category : Localization::pluralCategories(lang)) {
            // Only "one" takes the singular; zero, two, few, many and other all take the plural
            // English text.
            const QString english = category == QLatin1String("one") ? one : other;
            forms.insert(category, lang == QLatin1String("en") ? english : english + QStringLiteral(" (%1 %2)").arg(lang, category));
        }
        o.insert(lang, forms);
    }
    return o;
}

// code starts at -1, so a run that timed out, for which finish returns {}, fails every check for
// exit code 0 or 1.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

class L10nMergeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // Created in init and handed to the script through VELMORA_TRANSLATIONS_DIR; all the
    // <lang>.json files are read from here.
    QString folder() const { return m_dir->path() + QStringLiteral("/translations"); }

    // Starts the script on `fragment` (written to a file of its own).
    void start(QProcess &p, const QJsonObject &fragment)
    {
        // The static counter keeps counting across test functions, giving fragment-1.json,
        // fragment-2.json and so on. This way the overlapping runs in concurrentMergesLoseNothing
        // never share a fragment file.
        static int n = 0;
        const QString path = m_dir->path() + QStringLiteral("/fragment-%1.json").arg(++n);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(fragment).toJson());
        // Closing flushes the JSON to disk before python3 reads it.
        f.close();
        // The copy of the system environment keeps PATH, so python3 can be found; only the
        // translations folder is added.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("VELMORA_TRANSLATIONS_DIR"), folder());
        p.setProcessEnvironment(env);
        // QProcess::start returns without waiting, which lets several runs be launched before any
        // is finished.
        p.start(QStringLiteral("python3"), {script(), path});
    }

    static Run finish(QProcess &p)
    {
        // Waits up to 30 s. On timeout it returns the default Run (code -1, empty output). Stdout
        // and stderr are read separately, so the report and the complaints can be checked apart.
        if (!p.waitForFinished(30000))
            return {};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    Run merge(const QJsonObject &fragment)
    {
        QProcess p;
        start(p, fragment);
        return finish(p);
    }

    // Returns an empty array when the file is missing. The raw text is needed to check key order,
    // because QJsonObject always sorts its keys.
    QByteArray raw(const QString &lang) const
    {
        QFile f(folder() + QLatin1Char('/') + lang + QStringLiteral(".json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // A missing or unparsable file yields an empty object, so size and value checks then fail
    // rather than crash.
    QJsonObject file(const QString &lang) const { return QJsonDocument::fromJson(raw(lang)).object(); }

private slots:
    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which removes its directory.
        // Each test starts with an empty translations folder and a new fragment location.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(folder()));
    }

    void mergesIntoAllTwentyFilesSortedAndFlat()
    {
        Run r = merge({{"zeta.last", entry("Last")}, {"alpha.first", entry("First {}")}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // "added" is followed by three spaces, which lines it up with "changed"; the match depends
        // on that exact spacing.
        QVERIFY(r.out.contains("added   alpha.first"));
        QVERIFY(r.out.contains("added   zeta.last"));
        for (const QString &lang : Localization::supportedLocales()) {
            const QJsonObject o = file(lang);
            // keys() comes back sorted from QJsonObject, so this checks the set of keys, not their
            // order in the file.
            QCOMPARE(o.keys(), QStringList({"alpha.first", "zeta.last"}));
            QCOMPARE(o.value("alpha.first").toString(), entry("First {}").value(lang).toString());
            // Keys written in sorted order.
            const QByteArray text = raw(lang);
            // The order on disk is checked in the raw bytes, where "alpha.first" must come first.
            QVERIFY(text.indexOf("alpha.first") < text.indexOf("zeta.last"));
        }
        // Only the 20 files, no temporaries or lock files left behind.
        QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden).size(), 20);

        // Same fragment again: nothing to do. A changed text: reported per language.
        r = merge({{"zeta.last", entry("Last")}});
        QCOMPARE(r.code, 0);
        QVERIFY(r.out.contains("nothing changed"));
        QJsonObject changed = entry("Last");
        // Only de differs from what is stored, so the report must name that language alone.
        changed.insert("de", "Letzte");
        r = merge({{"zeta.last", changed}});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("changed zeta.last [de]"), qPrintable(r.out));
        QCOMPARE(file("de").value("zeta.last").toString(), QString("Letzte"));
        // Keys absent from a fragment keep their stored text: fr still has alpha.first from the
        // first merge.
        QCOMPARE(file("fr").value("alpha.first").toString(), QString("First {} (fr)"));
    }

    // Several colleagues merging at once: the lock keeps every key.
    void concurrentMergesLoseNothing()
    {
        // All six processes are started before any is awaited, so their merges overlap. If one
        // write replaced another, some files would end with fewer than six keys.
        constexpr int kRuns = 6;
        QProcess runs[kRuns];
        for (int i = 0; i < kRuns; ++i)
            start(runs[i], {{QStringLiteral("parallel.key_%1").arg(i), entry(QStringLiteral("Text %1").arg(i))}});
        for (QProcess &p : runs) {
            const Run r = finish(p);
            QVERIFY2(r.code == 0, qPrintable(r.err));
        }
        for (const QString &lang : Localization::supportedLocales())
            QCOMPARE(file(lang).size(), kRuns);
    }

    void nestedFileIsKeptAndFlattened()
    {
        // Only en.json exists beforehand, in nested form. The merge must keep its key, now found
        // under the flat name "old.key", and create the other 19 files.
        QFile f(folder() + "/en.json");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"old": {"key": "Old"}})");
        f.close();
        const Run r = merge({{"new.key", entry("New")}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(file("en").value("old.key").toString(), QString("Old"));
        QCOMPARE(file("en").value("new.key").toString(), QString("New"));
    }

    // Each row holds a fragment with a single fault, and the text that must appear on stderr.
    void refusals_data()
    {
        QTest::addColumn<QJsonObject>("fragment");
        QTest::addColumn<QString>("complaint");

        QJsonObject missing = entry("Text");
        missing.remove("uk");
        QTest::newRow("missing language") << QJsonObject{{"a.b", missing}} << "missing uk";

        QJsonObject empty = entry("Text");
        // Text made only of whitespace counts as empty.
        empty.insert("th", "  ");
        QTest::newRow("empty text") << QJsonObject{{"a.b", empty}} << "[th]: empty";

        QJsonObject copy = entry("Save the file");
        // Only nl repeats the English; every other language keeps entry()'s suffix.
        copy.insert("nl", "Save the file");
        QTest::newRow("English copy") << QJsonObject{{"a.b", copy}} << "[nl]: English copy";

        QJsonObject unknown = entry("Text");
        unknown.insert("xx", "Text");
        QTest::newRow("unknown language") << QJsonObject{{"a.b", unknown}} << "unknown language xx";

        QJsonObject lostArg = entry("Hello {}");
        // The English has one "{}" and the Polish has none.
        lostArg.insert("pl", "Witaj");
        QTest::newRow("placeholder dropped") << QJsonObject{{"a.b", lostArg}} << "[pl]: 0 placeholders";

        // The empty segment between the two dots makes the key invalid.
        QTest::newRow("bad key") << QJsonObject{{"a..b", entry("Text")}} << "not a dotted key";

        QJsonObject halfPlural = entry("{} files");
        // Only ru gets an object of forms; all the other languages keep plain strings.
        halfPlural.insert("ru", pluralEntry("{} file", "{} files").value("ru"));
        QTest::newRow("plural in one language only") << QJsonObject{{"a.b", halfPlural}} << "plural in ru only";

        // The plural entry with one language's form changed (a null text: left out).
        const auto withForm = [](const char *lang, const char *category, const QJsonValue &text) {
            QJsonObject entry = pluralEntry("{} file", "{} files");
            QJsonObject forms = entry.value(lang).toObject();
            // A null text removes the category; any other value adds or replaces it.
            if (text.isNull())
                forms.remove(category);
            else
                forms.insert(category, text);
            entry.insert(lang, forms);
            return entry;
        };
        // The expected text lists the given forms alphabetically, then the language's own in the
        // order pluralCategories gives them.
        QTest::newRow("plural form missing") << QJsonObject{{"a.b", withForm("ru", "few", QJsonValue())}}
                                             << "[ru]: plural forms many one other, the language has one few many other";
        // Japanese has only "other", so an added "one" is refused and both given forms are listed.
        QTest::newRow("form the language lacks") << QJsonObject{{"a.b", withForm("ja", "one", "1")}} << "[ja]: plural forms one other";
        // Per-form complaints name the place as language.category. "kilka plików" has no "{}",
        // while the English has one.
        QTest::newRow("plural form without the count") << QJsonObject{{"a.b", withForm("pl", "few", "kilka plików")}} << "[pl.few]: 0 placeholders";
        // The de "other" form is set to exactly the English "{} files".
        QTest::newRow("plural form copied from English") << QJsonObject{{"a.b", withForm("de", "other", "{} files")}} << "[de.other]: English copy";
    }

    void refusals()
    {
        QFETCH(QJsonObject, fragment);
        QFETCH(QString, complaint);
        // One good key besides the bad one: nothing at all may be written.
        fragment.insert("good.key", entry("Good"));
        const Run r = merge(fragment);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(complaint), qPrintable(r.err));
        QVERIFY(r.err.contains("nothing written"));
        // The folder was empty before the run and must still have no files: a refused merge writes
        // no language at all.
        QVERIFY(QDir(folder()).entryList(QDir::Files).isEmpty());
    }

    void pluralEntriesAreMergedWholeAndKept()
    {
        const QJsonObject files = pluralEntry("{} file", "{} files");
        Run r = merge({{"send.n_files", files}, {"plain.key", entry("Plain")}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains("added   send.n_files"));
        for (const QString &lang : Localization::supportedLocales()) {
            const QJsonObject forms = file(lang).value("send.n_files").toObject();
            // Each language's whole object of forms is stored exactly as given.
            QCOMPARE(forms, files.value(lang).toObject());
            QCOMPARE(forms.keys().size(), Localization::pluralCategories(lang).size());
        }
        // Spot checks of the two extremes: six Arabic forms, and Japanese with "other" alone.
        QCOMPARE(file("ar").value("send.n_files").toObject().keys().size(), 6);
        QCOMPARE(file("ja").value("send.n_files").toObject().keys(), QStringList({"other"}));

        // A later merge of other keys keeps the plural entry as it is (not
        // flattened into dotted keys), and a changed form is reported.
        r = merge({{"other.key", entry("Other")}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(file("ru").value("send.n_files").toObject(), files.value("ru").toObject());
        // The object must not be split into dotted keys such as "send.n_files.one".
        QVERIFY(!file("ru").contains("send.n_files.one"));
        QJsonObject changed = files;
        QJsonObject ru = changed.value("ru").toObject();
        // Only the ru "few" form changes, so the report names ru.
        ru.insert("few", "{} файла");
        changed.insert("ru", ru);
        r = merge({{"send.n_files", changed}});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("changed send.n_files [ru]"), qPrintable(r.out));
    }

    void namesNumbersAndCodesMayStayTheSame()
    {
        // The same text in every language, English included; the script must accept it unchanged.
        QJsonObject o;
        for (const QString &lang : Localization::supportedLocales())
            o.insert(lang, "Velmora");
        // Each entry starts as a copy of o, but the loop then overwrites every language.
        QJsonObject number = o;
        for (const QString &lang : Localization::supportedLocales())
            number.insert(lang, "{} / 100 %");
        QJsonObject code = o;
        for (const QString &lang : Localization::supportedLocales())
            code.insert(lang, "TOTP");
        QJsonObject intended = entry("Error: {}");
        intended.insert("es", "Error: {}");
        // _same_ok lists the languages allowed to equal the English, here es only.
        intended.insert("_same_ok", QJsonArray{"es"});
        const Run r = merge({{"app.name", o}, {"app.percent", number}, {"app.code", code}, {"app.error", intended}});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(file("zh").value("app.name").toString(), QString("Velmora"));
        QCOMPARE(file("es").value("app.error").toString(), QString("Error: {}"));
        // The marker itself is no translation.
        QVERIFY(!file("es").contains("_same_ok"));
    }
};

QTEST_GUILESS_MAIN(L10nMergeTest)
#include "tst_l10n_merge.moc"
