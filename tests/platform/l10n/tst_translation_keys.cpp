// Every key the client names in a t("...") call must exist, with a non-empty
// text, in each of the 20 translation files, and every translation must carry
// as many "{}" placeholders as the English text.
#include "platform/l10n/localization.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

QString sourceDir()
{
    return qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_FALLBACK));
}

void flatten(const QJsonObject &obj, const QString &prefix, QHash<QString, QJsonValue> &out)
{
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (it.value().isObject())
            flatten(it.value().toObject(), key, out);
        else
            out.insert(key, it.value());
    }
}

} // namespace

class TranslationKeysTest : public QObject {
    Q_OBJECT

    QHash<QString, QHash<QString, QJsonValue>> m_files; // language -> key -> value

private slots:
    void initTestCase()
    {
        const QString dir = sourceDir() + QStringLiteral("/client/assets/translations");
        for (const QString &lang : velmora::l10n::Localization::supportedLocales()) {
            QFile f(dir + QLatin1Char('/') + lang + QStringLiteral(".json"));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
            QJsonParseError err{};
            const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
            QVERIFY2(err.error == QJsonParseError::NoError && doc.isObject(),
                     qPrintable(f.fileName() + QStringLiteral(": ") + err.errorString()));
            QHash<QString, QJsonValue> keys;
            flatten(doc.object(), {}, keys);
            m_files.insert(lang, keys);
        }
        QCOMPARE(m_files.size(), 20);
    }

    void everyKeyUsedInTheCodeIsTranslated()
    {
        // t("key", ...) and the lookups by a literal key:
        // lookup(QStringLiteral("key"), ...), translate("key").
        static const QRegularExpression call(QStringLiteral(
            "(?<![A-Za-z0-9_])(?:t|lookup|translate)\\(\\s*(?:QStringLiteral\\(\\s*)?\"((?:[^\"\\\\]|\\\\.)*)\""));
        QStringList problems;
        int calls = 0;
        QDirIterator it(sourceDir() + QStringLiteral("/client"), {QStringLiteral("*.cpp"), QStringLiteral("*.h"), QStringLiteral("*.in")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
            const QString text = QString::fromUtf8(f.readAll());
            auto matches = call.globalMatch(text);
            while (matches.hasNext()) {
                const QString key = matches.next().captured(1);
                ++calls;
                for (auto lang = m_files.cbegin(); lang != m_files.cend(); ++lang) {
                    const QJsonValue v = lang.value().value(key);
                    if (!v.isString() || v.toString().trimmed().isEmpty())
                        problems << QStringLiteral("%1: key \"%2\" missing or empty in %3.json").arg(path, key, lang.key());
                }
            }
        }
        problems.removeDuplicates();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
        qInfo("%d translation calls checked", calls);
    }

    void filesHoldNonEmptyTextsWithTheEnglishPlaceholders()
    {
        QStringList problems;
        const auto &en = m_files.value(QStringLiteral("en"));
        for (auto lang = m_files.cbegin(); lang != m_files.cend(); ++lang) {
            for (auto it = lang.value().cbegin(); it != lang.value().cend(); ++it) {
                if (!it.value().isString() || it.value().toString().trimmed().isEmpty()) {
                    problems << QStringLiteral("%1.json: %2 is empty or not a text").arg(lang.key(), it.key());
                    continue;
                }
                if (!en.contains(it.key())) {
                    problems << QStringLiteral("%1.json: %2 has no English text").arg(lang.key(), it.key());
                    continue;
                }
                const int mine = it.value().toString().count(QStringLiteral("{}"));
                const int english = en.value(it.key()).toString().count(QStringLiteral("{}"));
                if (mine != english)
                    problems << QStringLiteral("%1.json: %2 has %3 placeholders, English %4")
                                    .arg(lang.key(), it.key()).arg(mine).arg(english);
            }
        }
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
