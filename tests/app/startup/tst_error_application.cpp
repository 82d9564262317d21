/*
 * Tests the fallback error screen shown when start-up fails. errorTextsFor builds a title, heading
 * and message from localization lookups and falls back to fixed English texts when no translation
 * file is found. ErrorApp shows those texts as plain-text labels. The last case runs the whole
 * start-up with no main window set: the window-manager step fails, one crash report is captured
 * through CrashReports, and the mounted root must be an ErrorApp. Localization is one shared
 * instance, so root and locale changes carry over from one slot to the next.
 */
#include "app/ui/screens/error_app.h"
#include "platform/l10n/localization.h"
#include "app/main.h"

#include "platform/engine/engine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include "velmora_test/await_task.h"
#include "startup_test_support.h"

using namespace velmora::app;
using velmora::l10n::Localization;
using velmora::test_support::awaitTask;

namespace {

// A text of a translation file as the program shows it.
QString translation(const QString &lang, const QString &key, const QStringList &args = {})
{
    // Reads the translation file straight from the source tree on disk rather than through
    // Localization, so the expected value is not produced by the code under test.
    QFile file(qEnvironmentVariable("VELMORA_SOURCE_DIR") + QStringLiteral("/client/assets/translations/") + lang
               + QStringLiteral(".json"));
    // A missing file gives a marker text rather than an empty string, so a comparison against it
    // fails instead of quietly matching another empty lookup.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<no file>");
    // A missing key gets the same treatment through the toString default.
    const QString text = QJsonDocument::fromJson(file.readAll()).object().value(key).toString(QStringLiteral("<no key>"));
    // Placeholders are filled the way the program fills them, so the message key with the argument
    // "disk on fire" becomes the finished sentence to compare against.
    return Localization::applyArguments(text, args);
}

} // namespace

class TestErrorApplication : public QObject {
    Q_OBJECT

private slots:
    void englishDefaultsWhenLookupsFail()
    {
        // An empty temporary folder as the translations root makes every lookup fail, which forces
        // errorTextsFor onto its built-in English texts.
        QTemporaryDir empty;
        Localization::instance().setTranslationsRoot(empty.path());
        Localization::instance().initialize();
        const ErrorTexts texts = errorTextsFor(QStringLiteral("disk on fire"));
        QCOMPARE(texts.title, QStringLiteral("Velmora - Error"));
        QCOMPARE(texts.heading, QStringLiteral("Velmora Initialization Error"));
        // The English message is the prefix "Error: " followed by the raw error text unchanged.
        QCOMPARE(texts.message, QStringLiteral("Error: disk on fire"));
    }

    void translatedTextsWhenLookupsWork()
    {
        // The compiled-in resource folder holds the real translation files, so lookups succeed
        // here.
        Localization::instance().setTranslationsRoot(QStringLiteral(":/assets/translations"));
        Localization::instance().initialize();
        // The French comparisons below only mean something if switching the locale reported
        // success.
        QVERIFY(Localization::instance().setLocale(QStringLiteral("fr")));
        const ErrorTexts texts = errorTextsFor(QStringLiteral("disk on fire"));
        // The expected title is the key's text with its first placeholder filled by an empty
        // string.
        QCOMPARE(texts.title, translation(QStringLiteral("fr"), QStringLiteral("client_custom.widgets.error_fallback"), {QString()}));
        QCOMPARE(texts.heading, translation(QStringLiteral("fr"), QStringLiteral("client_custom.tray.init_error")));
        QCOMPARE(texts.message, translation(QStringLiteral("fr"), QStringLiteral("client_custom.tray.error_msg"),
                                            {QStringLiteral("disk on fire")}));
        // Guards against the French text simply repeating the English fallback, which would let
        // the fallback pass as a translation.
        QVERIFY(texts.heading != QStringLiteral("Velmora Initialization Error"));
        QVERIFY(texts.message.contains(QStringLiteral("disk on fire")));
        // Switches back to English because Localization is process-wide and later slots in this
        // run still use it.
        QVERIFY(Localization::instance().setLocale(QStringLiteral("en")));
    }

    void pageShowsTheTextsAsPlainText()
    {
        // Markup in the texts checks that the labels show it literally instead of rendering it.
        const ErrorTexts texts{QStringLiteral("T"), QStringLiteral("<b>H</b>"), QStringLiteral("Error: <img src=x>")};
        ErrorApp app(texts);
        // The window title is fixed and does not come from the title in ErrorTexts.
        QCOMPARE(app.windowTitle(), QStringLiteral("Velmora Desktop"));
        QCOMPARE(app.titleLabel()->text(), QStringLiteral("T"));
        QCOMPARE(app.headingLabel()->text(), QStringLiteral("<b>H</b>"));
        QCOMPARE(app.headingLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(app.messageLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(app.titleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(app.headingLabel()->font().pointSize(), 24);
        QVERIFY(app.headingLabel()->font().bold());
        QCOMPARE(app.messageLabel()->font().pointSize(), 16);
        QCOMPARE(app.iconLabel()->size(), QSize(64, 64));
        // No controls on the page.
        QVERIFY(app.findChildren<QAbstractButton *>().isEmpty());
    }

    // Without a main window the window manager cannot start: one crash
    // report, then the error application with its three texts.
    void windowManagerFailureMountsTheErrorApplication()
    {
        velmora::testing::CrashReports reports;
        reports.install();
        // With no main window, the window-manager step of initAndRunApp fails with "Main window
        // not available", and the sequence then mounts ErrorApp instead of the normal root.
        velmora::engine::Engine::instance().setMainWindow(nullptr);

        // Waits for the whole start-up task, so every step, including the failure handling, has
        // run before the checks.
        awaitTask(initAndRunApp({QStringLiteral("/usr/bin/velmora")}));

        auto *errorApp = qobject_cast<ErrorApp *>(mountedRoot());
        QVERIFY(errorApp);
        // Exactly one report shows the failure is reported once and that nothing later in the
        // sequence adds another.
        QCOMPARE(reports.messages.size(), 1);
        QCOMPARE(reports.messages.first(), QStringLiteral("Main window not available"));
        QCOMPARE(errorApp->windowTitle(), QStringLiteral("Velmora Desktop"));
        QVERIFY(errorApp->isVisible());
        // Compares against errorTextsFor with the same error rather than a literal, so it holds in
        // whatever locale the earlier slots left active.
        QCOMPARE(errorApp->texts().message, errorTextsFor(QStringLiteral("Main window not available")).message);
        QVERIFY(errorApp->messageLabel()->text().contains(QStringLiteral("Main window not available")));
        QCOMPARE(errorApp->headingLabel()->text(), errorApp->texts().heading);
        QCOMPARE(errorApp->titleLabel()->text(), errorApp->texts().title);
    }
};

// QTEST_MAIN creates the QApplication the widgets need and runs the private slots in declaration
// order.
QTEST_MAIN(TestErrorApplication)
#include "tst_error_application.moc"
