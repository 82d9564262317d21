// The translation files are compiled into the App's resources and the loader
// reads them from there by default: every language's texts come back as the
// source files hold them.
#include "platform/l10n/localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using velmora::l10n::Localization;

class TranslationResourcesTest : public QObject {
    Q_OBJECT
private slots:
    void everyLanguageLoadsFromTheResources()
    {
        // The singleton's locale carries over from one test function to the next, so each test
        // sets the language it needs.
        Localization &l10n = Localization::instance();
        // Checked before initialize(): by default the root is the compiled-in resource folder.
        QCOMPARE(l10n.translationsRoot(), QString(":/assets/translations"));
        l10n.initialize(QLocale(QLocale::English));
        const QString sources = qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_FALLBACK))
            + QStringLiteral("/client/assets/translations/");
        for (const QString &lang : Localization::supportedLocales()) {
            // The compiled-in copy must exist; the source file read next supplies the expected
            // texts.
            QVERIFY2(QFile::exists(":/assets/translations/" + lang + ".json"), qPrintable(lang));
            QFile f(sources + lang + ".json");
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QJsonObject texts = QJsonDocument::fromJson(f.readAll()).object();
            QVERIFY(!texts.isEmpty());
            // The spy is made anew for each language, so the count checks only this setLocale
            // call.
            QSignalSpy spy(&l10n, &Localization::retranslated);
            QVERIFY(l10n.setLocale(lang));
            QCOMPARE(spy.count(), 1);
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                // Here any top-level object is taken as a plural entry, and the full key is used
                // for the lookup.
                if (it.value().isObject()) {
                    // A plural entry: the form of a count of each of its categories.
                    const QJsonObject forms = it.value().toObject();
                    // Counts like 1, 11, 21 and 2, 3, 5 fall into different categories in some
                    // languages. In ru, 21 takes the same form as 1, as the data rows below show.
                    for (qint64 n : {0, 1, 2, 3, 5, 11, 21, 100}) {
                        const QString category = Localization::pluralCategory(lang, n);
                        const std::optional<QString> got = l10n.lookupPlural(it.key(), n);
                        QVERIFY2(got.has_value(), qPrintable(lang + ": " + it.key()));
                        // The expected text is the form of the count's category with the count, as
                        // text, filled in for "{}".
                        QCOMPARE(*got, Localization::applyArguments(forms.value(category).toString(), {QString::number(n)}));
                    }
                    continue;
                }
                const std::optional<QString> got = l10n.lookup(it.key());
                QVERIFY2(got.has_value(), qPrintable(lang + ": " + it.key()));
                QCOMPARE(*got, it.value().toString());
            }
        }
    }

    // Counts in the screens' texts under each language's rules.
    void countsInTheShippedLanguages_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en 1") << "en" << qint64(1) << "Sent to 1 device";
        QTest::newRow("en 2") << "en" << qint64(2) << "Sent to 2 devices";
        QTest::newRow("fr 0") << "fr" << qint64(0) << "Envoyé à 0 appareil";
        QTest::newRow("fr 2") << "fr" << qint64(2) << "Envoyé à 2 appareils";
        QTest::newRow("ru 1") << "ru" << qint64(1) << "Отправлено на 1 устройство";
        QTest::newRow("ru 3") << "ru" << qint64(3) << "Отправлено на 3 устройства";
        QTest::newRow("ru 5") << "ru" << qint64(5) << "Отправлено на 5 устройств";
        QTest::newRow("ru 21") << "ru" << qint64(21) << "Отправлено на 21 устройство";
        QTest::newRow("pl 2") << "pl" << qint64(2) << "Wysłano na 2 urządzenia";
        QTest::newRow("pl 5") << "pl" << qint64(5) << "Wysłano na 5 urządzeń";
        QTest::newRow("ar 2") << "ar" << qint64(2) << "أُرسل إلى 2 جهازين";
        QTest::newRow("ja 2") << "ja" << qint64(2) << "2 台のデバイスに送信しました";
    }

    void countsInTheShippedLanguages()
    {
        QFETCH(QString, language);
        QFETCH(qint64, count);
        QFETCH(QString, expected);
        QVERIFY(Localization::instance().setLocale(language));
        QCOMPARE(velmora::l10n::tn("send.delivered_to", count), expected);
        // No English "s" and no "(s)" in any language's count texts.
        const QString files = velmora::l10n::tn("client_custom.send.n_files", count);
        QVERIFY2(!files.contains(QStringLiteral("(s)")) && !files.contains(QStringLiteral("{}")), qPrintable(files));
    }

    void startUpTextsInFrench()
    {
        Localization &l10n = Localization::instance();
        QVERIFY(l10n.setLocale("fr"));
        QCOMPARE(velmora::l10n::t("client_custom.tray.show"), QString("Afficher Velmora"));
        // The argument replaces the placeholder in the French text.
        QCOMPARE(velmora::l10n::t("client_custom.tray.error_msg", {"disque plein"}), QString("Erreur : disque plein"));
        // With an empty argument the result must be exactly the bare title, with no leftover
        // placeholder.
        QCOMPARE(velmora::l10n::t("client_custom.widgets.error_fallback", {""}), QString("Velmora - Erreur"));
    }
};

QTEST_GUILESS_MAIN(TranslationResourcesTest)
#include "tst_translation_resources.moc"
