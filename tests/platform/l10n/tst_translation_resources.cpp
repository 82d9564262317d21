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
        Localization &l10n = Localization::instance();
        QCOMPARE(l10n.translationsRoot(), QString(":/assets/translations"));
        l10n.initialize(QLocale(QLocale::English));
        const QString sources = qEnvironmentVariable("VELMORA_SOURCE_DIR", QStringLiteral(VELMORA_SOURCE_DIR_FALLBACK))
            + QStringLiteral("/client/assets/translations/");
        for (const QString &lang : Localization::supportedLocales()) {
            QVERIFY2(QFile::exists(":/assets/translations/" + lang + ".json"), qPrintable(lang));
            QFile f(sources + lang + ".json");
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QJsonObject texts = QJsonDocument::fromJson(f.readAll()).object();
            QVERIFY(!texts.isEmpty());
            QSignalSpy spy(&l10n, &Localization::retranslated);
            QVERIFY(l10n.setLocale(lang));
            QCOMPARE(spy.count(), 1);
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                const std::optional<QString> got = l10n.lookup(it.key());
                QVERIFY2(got.has_value(), qPrintable(lang + ": " + it.key()));
                QCOMPARE(*got, it.value().toString());
            }
        }
    }

    void startUpTextsInFrench()
    {
        Localization &l10n = Localization::instance();
        QVERIFY(l10n.setLocale("fr"));
        QCOMPARE(velmora::l10n::t("client_custom.tray.show"), QString("Afficher Velmora"));
        QCOMPARE(velmora::l10n::t("client_custom.tray.error_msg", {"disque plein"}), QString("Erreur : disque plein"));
        QCOMPARE(velmora::l10n::t("client_custom.widgets.error_fallback", {""}), QString("Velmora - Erreur"));
    }
};

QTEST_GUILESS_MAIN(TranslationResourcesTest)
#include "tst_translation_resources.moc"
