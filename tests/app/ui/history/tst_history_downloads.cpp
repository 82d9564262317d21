// The details dialog's downloads against the local backend started
// in-process: one file and all files byte for byte into the save folder,
// hostile names, the no-overwrite rule, a body cut mid-way and a stalled
// one (the backend's fault control), files of the same name and names with
// commas, a transfer received from another account, copying text, and the
// history listing sent and received transfers with their statuses.

#include "app/services/file_service.h"
#include "app/services/supabase_service.h"
#include "app/services/supabase_service_options.h"
#include "platform/backend/supabase_client.h"
#include "app/services/transfer_service.h"
#include "app/services/upload_service.h"
#include "app/ui/app_theme.h"
#include "app/ui/screens/history/transaction_details_dialog.h"
#include "app/ui/screens/history/transactions_screen_state.h"
#include "platform/backend/secret_store.h"
#include "platform/core/clock.h"
#include "platform/l10n/localization.h"
#include "platform/prefs/preferences.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"

#include "velmora_test/await_task.h"
#include "velmora_test/device_rows.h"
#include "backend_fixture.h"
#include "db/sql_values.h"
#include "storage/storage_service.h"

#include <SQLiteCpp/Statement.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace velmora::app;
using velmora::test_support::awaitTask;
namespace bt = velmora::server::testing;
namespace vs = velmora::server;
namespace vb = velmora::backend;

namespace {

// The one password used to sign up both accounts, and used again whenever the client signs in as
// either of them.
const QString kPassword = QStringLiteral("correct-horse-1");
// Converts text from the backend fixture's std::string into a QString. fromStdString reads the
// bytes as UTF-8.
QString q(const std::string &s) { return QString::fromStdString(s); }
// The reverse of q: the fixture and SQLite binders take std::string, so every id, email and path
// passes through here on its way to them.
std::string s(const QString &t) { return t.toStdString(); }

// A coroutine that finishes at once with the id it was given. setOriginDeviceIdSource takes a
// callable that returns a task, and this lets the test pin the hardware id the client reports as a
// transfer's origin.
QCoro::Task<QString> fixedId(QString id)
{
    co_return id;
}

// Builds size bytes that depend only on size and seed. The same call always yields the same
// content, so downloaded files can be compared with what was sent.
QByteArray pattern(qint64 size, unsigned seed)
{
    // The buffer is left uninitialized because the loop below writes every byte.
    QByteArray out(size, Qt::Uninitialized);
    // The seed is mixed into the starting state, so seeds 1, 2, 3 and so on give different byte
    // streams for files of the same size.
    quint32 x = seed * 2654435761u + 7u;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // x >> 23 keeps the state's top nine bits, and the char cast then drops bit 31, so each
        // byte is bits 23 to 30 of the state after one multiply-add step.
        out[i] = char(x >> 23);
    }
    return out;
}

// Returns "<missing>" when the file cannot be opened. A file that was never written then cannot
// match an expected empty or short body.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// Shares one in-process backend and one signed-in client across all slots. initTestCase creates
// Alice and Bob, Alice's laptop and phone, and the save folder under a temporary home. init clears
// server faults, file-service hooks, bars and the folder, so each slot starts from the same state.
class TestHistoryDownloads : public QObject {
    Q_OBJECT

    bt::BackendFixture m_backend;
    // Holds the upload sources, the secrets file and the fake home with its Downloads folder. All
    // of it is removed when the test object is destroyed.
    QTemporaryDir m_tmp;
    // Filled once in initTestCase from the fixture's sign-ups; the ids are the server's user ids.
    QString m_aliceEmail, m_bobEmail, m_aliceId, m_bobId;
    // Device row ids of Alice's two computers, plus the laptop's hardware id. The client reports
    // that hardware id as origin, so transfers count as sent from the laptop to the phone.
    QString m_laptop, m_phone, m_laptopHw;
    QString m_folder;   // the save folder
    // Parent of m_bars and of the dialog states built in the tests. The bars those states show are
    // read back through m_bars.
    QWidget m_host;
    // Created in initTestCase with m_host as its Qt parent, which owns and deletes it.
    velmora::ui::SnackBars *m_bars = nullptr;

    vs::Server &server() { return m_backend.server(); }

    // Inserts a device row straight into the server's database, with a fresh random row id and a
    // random hardware id prefixed "hw-". When asked, it hands the hardware id back.
    QString addDevice(const QString &uid, const QString &name, QString *hardware = nullptr)
    {
        const QString id = q(vs::randomUuid());
        const QString hw = QStringLiteral("hw-") + q(vs::randomUuid());
        if (hardware)
            *hardware = hw;
        velmora::test_support::insertDeviceRow(server(), s(id), s(uid), s(hw), s(name));
        return id;
    }

    // Signs out first when a user is present, so the new sign-in never stacks on another account's
    // session.
    void signInAs(const QString &email)
    {
        if (SupabaseService::instance().currentUser())
            awaitTask(SupabaseService::instance().signOut());
        awaitTask(SupabaseService::instance().client().auth().signInWithPassword(email, kPassword));
        // The history cache is cleared after switching accounts, so no row cached for the previous
        // user is served to the new one.
        TransferService::clearHistoryCache();
    }

    // Uploads each (name, bytes) and creates one transfer of them; answers
    // its id and the storage keys in order.
    QString sendFiles(const QList<QPair<QString, QByteArray>> &files, QStringList *keysOut = nullptr, const QString &storedNames = {})
    {
        // keys and names grow in step, so the n-th stored key belongs to the n-th listed name.
        QStringList keys, names;
        qint64 total = 0;
        for (int i = 0; i < files.size(); ++i) {
            // Each source file's name carries its index and the current milliseconds, so later
            // sends in the same temporary folder get fresh names.
            const QString path = m_tmp.filePath(QStringLiteral("src-%1-%2").arg(i).arg(QDateTime::currentMSecsSinceEpoch()));
            QFile f(path);
            // qFatal stops the whole run, because every later step of a send depends on this file
            // being complete.
            if (!f.open(QIODevice::WriteOnly) || f.write(files[i].second) != files[i].second.size())
                qFatal("cannot write %s", qPrintable(path));
            f.close();
            // Uploaded under a neutral name f<i>.bin. The name the transfer lists comes from
            // files[i].first, and the download is matched through the stored key.
            const UploadResult up = awaitTask(UploadService::instance().uploadFile(PickedFile{path, QStringLiteral("f%1.bin").arg(i), files[i].second.size(), std::nullopt}, {}));
            keys.append(up.key);
            names.append(files[i].first);
            // total is the sum of the byte sizes, e.g. 3,145,735 + 5,000 = 3,150,735 for the first
            // download test.
            total += files[i].second.size();
        }
        if (keysOut)
            *keysOut = keys;
        // One transfer to the phone. Names are joined by " | " and keys by ",", unless storedNames
        // is given. isNull tells "not given" apart from a deliberately empty string.
        const QJsonObject answer = awaitTask(TransferService::instance().createTransfer(
            total, "file", QStringLiteral("application/octet-stream"), {m_phone}, std::nullopt,
            storedNames.isNull() ? names.join(QStringLiteral(" | ")) : storedNames, keys.join(',')));
        // The new transfer's id is read from the "transfer_id" field of the answer.
        return answer.value("transfer_id").toString();
    }

    // Clears the cache so the row comes fresh from the server. A page size of 10000 covers every
    // transfer the run creates, and a default view is returned when the id is not listed.
    TransactionView rowOf(const QString &id)
    {
        TransferService::clearHistoryCache();
        const HistoryPage page = awaitTask(TransferService::fetchTransactionsWithUsage(10000));
        for (const TransactionView &v : page.transactions)
            if (v.id == id)
                return v;
        return {};
    }

    // Lists only files, hidden ones included, sorted by name, so the tests can compare against a
    // fixed list.
    QStringList saved() const
    {
        return QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // No bar on screen and none waiting, so the next one shows at once.
    void freshBars()
    {
        // The queue is cleared before the current bar is removed, so removing it cannot promote a
        // waiting bar into view.
        m_bars->clearQueue();
        m_bars->removeCurrent();
    }

    void emptyFolder()
    {
        // Deletes the whole save folder and recreates it empty; QVERIFY flags the test if the
        // folder cannot be recreated.
        QDir(m_folder).removeRecursively();
        QVERIFY(QDir().mkpath(m_folder));
    }

    // The path of a signed download address of key, as the server sees it.
    QString signedPath(const QString &key)
    {
        // Only the URL's path is kept, because faults are keyed by method plus path, with no query
        // string.
        return QUrl(awaitTask(TransferService::instance().getDownloadUrl(key))).path();
    }

    // Installs a one-shot fault (times = 1), so the next request to the same path succeeds. The
    // JSON error body is sent only when a status is set.
    void fault(const QString &endpoint, long long cutAfter, bool stall, int status = 0)
    {
        vs::EndpointFault f;
        f.cutBodyAfter = cutAfter;
        f.stallBody = stall;
        f.status = status;
        f.body = status ? "{\"message\":\"not found\"}" : "";
        f.times = 1;
        server().testControl().setFault(s(endpoint), f);
    }

private slots:
    // Runs once: it starts the backend, creates both accounts and Alice's two devices, configures
    // and signs in the client, and points the download folder inside the temporary home.
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        velmora::l10n::Localization::instance().initialize(QLocale(QStringLiteral("en")));
        m_backend.start([](vs::ServerOptions &o) { o.transferHistoryDays = 5; });
        // The backend address and key go into the environment before configure and initialize run
        // below, so the client talks to this fixture.
        qputenv("VELMORA_BACKEND_URL", m_backend.url().c_str());
        qputenv("VELMORA_ANON_KEY", m_backend.anonKey().c_str());
        m_aliceEmail = q(m_backend.uniqueEmail("alice"));
        m_bobEmail = q(m_backend.uniqueEmail("bob"));
        // The user id is taken from the fixture's sign-up answer at user.id.
        m_aliceId = q(m_backend.signUp(s(m_aliceEmail), s(kPassword), {{"first_name", "Alice"}})["user"]["id"].get<std::string>());
        m_bobId = q(m_backend.signUp(s(m_bobEmail), s(kPassword), {{"first_name", "Bob"}})["user"]["id"].get<std::string>());
        m_laptop = addDevice(m_aliceId, "Laptop", &m_laptopHw);
        m_phone = addDevice(m_aliceId, "Phone");

        SupabaseServiceOptions options;
        // Tokens are stored in a file inside the temporary folder, so the run uses its own secret
        // store.
        options.secretStore = std::make_shared<vb::FileSecretStore>(m_tmp.filePath("secrets.ini"));
        // Token auto-refresh is turned off, so no refresh call runs alongside the tests or meets a
        // server fault meant for a download.
        options.autoRefreshToken = false;
        SupabaseService::instance().configure(options);
        awaitTask(SupabaseService::instance().initialize());
        signInAs(m_aliceEmail);
        // Every transfer Alice sends from here on reports the laptop's hardware id as its origin.
        TransferService::setOriginDeviceIdSource([hw = m_laptopHw] { return fixedId(hw); });

        const QString downloads = m_tmp.filePath("home/Downloads");
        // The downloads lookup answers the temporary home's Downloads folder. The expected save
        // folder is its "velmora" subfolder, kept in m_folder.
        FileService::instance().setDownloadsLookup([downloads] { return std::optional<QString>(downloads); });
        m_folder = QDir(downloads).filePath("velmora");
        m_bars = new velmora::ui::SnackBars(&m_host);
    }

    // Puts back what single tests change: server faults, the 60 s inactivity limit, no save panel,
    // and the default reveal behaviour.
    void init()
    {
        server().testControl().clearAll();
        FileService::instance().setDownloadInactivityTimeout(60000);
        FileService::instance().setSavePanel({});
        FileService::instance().setRevealHook({});
        freshBars();
        emptyFolder();
    }

    // An empty expected name means the name is refused, as the ".." download in
    // hostileNamesStayInsideTheFolder shows.
    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "report.pdf" << "report.pdf";
        QTest::newRow("parent steps") << "../../x" << "x";
        QTest::newRow("absolute") << "/etc/passwd" << "passwd";
        QTest::newRow("backslashes") << "..\\..\\win.ini" << "win.ini";
        // \x01 and \x7f are removed and the line feed becomes a blank: "a\x01b\nc\x7f.txt" becomes
        // "ab c.txt".
        QTest::newRow("controls removed, a line feed a blank") << QStringLiteral("a\x01" "b\nc\x7f.txt") << "ab c.txt";
        QTest::newRow("tab a blank") << QStringLiteral("tab\there.txt") << "tab here.txt";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("dot") << "." << "";
        QTest::newRow("dot dot") << ".." << "";
        // "dir/" names a folder and leaves no file part, so nothing usable remains.
        QTest::newRow("trailing slash") << "dir/" << "";
        QTest::newRow("comma kept") << "x, y.txt" << "x, y.txt";
        // Bidirectional controls would show another extension than the real one.
        QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "invoicefdp.exe";
        // Embeddings, pops and directional marks are removed, leaving "abc.txt".
        QTest::newRow("embeddings and marks") << QStringLiteral("\u202Ba\u202Ab\u202C\u200Ec\u200F\u061C.txt") << "abc.txt";
        QTest::newRow("isolates") << QStringLiteral("\u2066x\u2067y\u2068z\u2069.pdf") << "xyz.pdf";
        QTest::newRow("only an override") << QStringLiteral("\u202E") << "";
        QTest::newRow("other scripts kept") << QStringLiteral("\u0645\u0644\u0641 \u05E7\u05D5\u05D1\u05E5.txt")
                                            << QStringLiteral("\u0645\u0644\u0641 \u05E7\u05D5\u05D1\u05E5.txt");
    }

    // Checks safeFileName alone, without any download.
    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(FileService::safeFileName(name), expected);
    }

    // The taken names are created first. The same name, or "name (n)", is answered only while
    // free: report.pdf and report (1).pdf are taken, so the next is report (2).pdf.
    void freeNames()
    {
        for (const char *taken : {"report.pdf", "report (1).pdf", "archive.tar.gz", "notes", ".env"})
            QFile(QDir(m_folder).filePath(taken)).open(QIODevice::WriteOnly);
        const auto inFolder = [this](const char *name) { return QFileInfo(FileService::freeTarget(m_folder, name)).fileName(); };
        QCOMPARE(inFolder("report.pdf"), QStringLiteral("report (2).pdf"));
        // The number goes before the last dot only, which gives archive.tar (1).gz.
        QCOMPARE(inFolder("archive.tar.gz"), QStringLiteral("archive.tar (1).gz"));
        QCOMPARE(inFolder("notes"), QStringLiteral("notes (1)"));
        // A leading dot does not count as an extension, so ".env" becomes ".env (1)".
        QCOMPARE(inFolder(".env"), QStringLiteral(".env (1)"));
        QCOMPARE(inFolder("free.txt"), QStringLiteral("free.txt"));
    }

    // Keys are split on commas and names on " | ". A position of -1 means lookup by name alone.
    void storageKeys_data()
    {
        QTest::addColumn<QString>("keys");
        QTest::addColumn<QString>("names");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("expected");
        // With a single key, every name gets it, even a name that is not listed.
        QTest::newRow("one key serves every name") << "k1" << "a.pdf | b.pdf" << "zzz" << -1 << "k1";
        QTest::newRow("exact match") << "k1,k2" << "a.pdf | b.pdf" << "b.pdf" << -1 << "k2";
        // A name that appears only inside another name gets no key.
        QTest::newRow("no contains guess") << "k1,k2" << "a.pdf | Scan 2024.pdf" << "2024.pdf" << -1 << "";
        QTest::newRow("no key for the third") << "k1,k2" << "a.pdf | b.pdf | c.pdf" << "c.pdf" << -1 << "";
        // An empty key still holds its place, so c at index 2 still maps to k3.
        QTest::newRow("empty key keeps positions") << "k1,,k3" << "a | b | c" << "c" << -1 << "k3";
        // b's empty key yields no key at all, rather than a neighbour's.
        QTest::newRow("empty key is no key") << "k1,,k3" << "a | b | c" << "b" << -1 << "";
        // The comma inside "x, y.txt" does not shift the keys, because names are split on " | ",
        // not on commas.
        QTest::newRow("comma in a name") << "k1,k2" << "x, y.txt | z.txt" << "z.txt" << -1 << "k2";
        // Of two equal names, the position picks the key: same.txt at position 1 gets k2.
        QTest::newRow("same names by position") << "k1,k2" << "same.txt | same.txt" << "same.txt" << 1 << "k2";
        // A position whose name differs is ignored: a.txt's own index 0 gives k1, not k2.
        QTest::newRow("position of another name") << "k1,k2" << "a.txt | b.txt" << "a.txt" << 1 << "k1";
    }

    void storageKeys()
    {
        QFETCH(QString, keys);
        QFETCH(QString, names);
        QFETCH(QString, name);
        QFETCH(int, position);
        QFETCH(QString, expected);
        // The record holds only r2_key and file_name, the two fields storageKeyFor reads.
        const auto key = TransferService::storageKeyFor(TransferRecord::fromJson(QJsonObject{{"r2_key", keys}, {"file_name", names}}), name, position);
        QCOMPARE(key.value_or(QString()), expected);
    }

    void oneFileByteForByteAndNeverOverwritten()
    {
        // a is 3,145,735 bytes and b is 5,000 bytes, with different seeds so their contents
        // differ.
        const QByteArray a = pattern(3 * 1024 * 1024 + 7, 1), b = pattern(5000, 2);
        const QString id = sendFiles({{"report.pdf", a}, {"b.bin", b}});
        // The dialog's state is built from the row the history listing returns.
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // A file of the user's under the same name stays as it is.
        {
            QFile mine(QDir(m_folder).filePath("report.pdf"));
            QVERIFY(mine.open(QIODevice::WriteOnly));
            mine.write("mine");
        }
        // The hook records the path it is asked to show; returning true stands for the folder
        // having been shown.
        QString revealed;
        FileService::instance().setRevealHook([&revealed](const QString &p) {
            revealed = p;
            return true;
        });
        // The file is downloaded by its name and position in the transfer. An empty result means
        // nothing was saved.
        const auto first = awaitTask(state.downloadFile("report.pdf", 0));
        // The user's report.pdf is in the way, so the download goes to report (1).pdf.
        QCOMPARE(QFileInfo(first.value_or(QString())).fileName(), QStringLiteral("report (1).pdf"));
        QCOMPARE(readAll(*first), a);
        QCOMPARE(readAll(QDir(m_folder).filePath("report.pdf")), QByteArray("mine"));
        // Clears the first bar, so the second download's bar shows at once for the checks below.
        freshBars();
        const auto second = awaitTask(state.downloadFile("b.bin", 1));
        QCOMPARE(readAll(second.value_or(QString())), b);
        // The user's file, the renamed download and b.bin now sit side by side.
        QCOMPARE(saved(), (QStringList{"b.bin", "report (1).pdf", "report.pdf"}));
        // The success bar names the file and reveals it.
        QTRY_COMPARE(m_bars->currentBackground(), QColor(0xFF166534));
        QCOMPARE(m_bars->currentSign(), velmora::ui::SnackSign::Check);
        QVERIFY(m_bars->currentText().contains("b.bin"));
        auto *reveal = m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction");
        QVERIFY(reveal);
        QCOMPARE(reveal->text(), QStringLiteral("Show in folder"));
        // The bar's action calls the reveal hook with the saved file's path.
        reveal->click();
        QTRY_COMPARE(revealed, *second);

        // No file manager to show it: the user is told so, with the folder.
        FileService::instance().setRevealHook([](const QString &) { return false; });
        // Clears the bars before the third download.
        freshBars();
        // A third copy of b.bin is saved; its folder is what the failure bar must name.
        const auto third = awaitTask(state.downloadFile("b.bin", 1));
        QVERIFY(third);
        QTRY_VERIFY(m_bars->currentWidget() && m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction"));
        m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction")->click();
        // The bar's text is printed when the check fails, so a wrong wording shows in the log.
        QTRY_VERIFY2(m_bars->currentText().startsWith(QStringLiteral("The folder could not be opened: ")), qPrintable(m_bars->currentText()));
        // The failure bar ends with the folder's absolute path.
        QVERIFY(m_bars->currentText().endsWith(QFileInfo(*third).absolutePath()));
        // Back to the default reveal behaviour, for the folder-opener case that follows.
        FileService::instance().setRevealHook({});

        // The desktop's own road with no file manager on the bus and no
        // program to open folders: the user is told, with the folder, at
        // once rather than after the opener's whole wait (30 s).
        FileService::instance().setFolderOpener(QStringLiteral("velmora-no-such-folder-opener"));
        // Clears the bars before the fourth download.
        freshBars();
        const auto fourth = awaitTask(state.downloadFile("b.bin", 1));
        QVERIFY(fourth);
        QTRY_VERIFY(m_bars->currentWidget() && m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction"));
        m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction")->click();
        QTRY_VERIFY2(m_bars->currentText().startsWith(QStringLiteral("The folder could not be opened: ")), qPrintable(m_bars->currentText()));
        QVERIFY(m_bars->currentText().endsWith(QFileInfo(*fourth).absolutePath()));
        // Sets the opener back to xdg-open for the tests that follow.
        FileService::instance().setFolderOpener(QStringLiteral("xdg-open"));
    }

    // A name and folder chosen in the save panel are shown as any name is:
    // the saved-file bar and the bar of a folder that cannot be opened show
    // them on one line and in their own order.
    void aChosenPlaceIsShownClean()
    {
        // The transfer holds one three-byte text file.
        const QString id = sendFiles({{"plain.txt", "abc"}});
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // The folder's name carries a right-to-left override between "my" and "redlof".
        const QString folder = m_tmp.filePath(QStringLiteral("my\u202Eredlof"));
        QVERIFY(QDir().mkpath(folder));
        // Asking where to save is turned on. The guard below turns it off again even if a check
        // returns early.
        velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, true);
        auto askAgain = qScopeGuard([] { velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, false); });
        // The panel answers a name with an override, a line feed and a tab in it.
        FileService::instance().setSavePanel([&](const QString &, const std::optional<QString> &) -> std::optional<QString> {
            return QDir(folder).filePath(QStringLiteral("invoice\u202Efdp.exe\nnotes\tv2"));
        });
        FileService::instance().setRevealHook([](const QString &) { return false; });
        const auto path = awaitTask(state.downloadFile("plain.txt", 0));
        QCOMPARE(readAll(path.value_or(QString())), QByteArray("abc"));
        // The saved bar shows the name cleaned as safeFileName cleans names: the override is
        // removed and the line feed and tab become blanks.
        QTRY_COMPARE(m_bars->currentText(), velmora::l10n::t("transaction_details.file_saved") + QStringLiteral("\ninvoicefdp.exe notes v2"));
        m_bars->currentWidget()->findChild<QPushButton *>("snackBarAction")->click();
        QTRY_VERIFY2(m_bars->currentText().startsWith(QStringLiteral("The folder could not be opened: ")), qPrintable(m_bars->currentText()));
        // The folder is shown without its override, as "myredlof", at the end of the line.
        QVERIFY2(m_bars->currentText().endsWith(QStringLiteral("myredlof")), qPrintable(m_bars->currentText()));
        QVERIFY(!m_bars->currentText().contains(QChar(0x202E)));
    }

    // The name climbs two levels up. Only its last part may land, and only inside the save folder.
    void hostileNamesStayInsideTheFolder()
    {
        const QByteArray body = pattern(1000, 3);
        const QString id = sendFiles({{"../../evil.txt", body}});
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        const auto path = awaitTask(state.downloadFile("../../evil.txt", 0));
        QCOMPARE(path.value_or(QString()), QDir(m_folder).filePath("evil.txt"));
        QCOMPARE(readAll(*path), body);
        // Neither the fake home nor the temporary root gets the file.
        QVERIFY(!QFile::exists(m_tmp.filePath("home/evil.txt")));
        QVERIFY(!QFile::exists(m_tmp.filePath("evil.txt")));

        // A name with nothing usable in it is refused and writes nothing.
        emptyFolder();
        freshBars();
        // ".." cleans to an empty name, so the download is refused and answers no path.
        QVERIFY(!awaitTask(state.downloadFile("..", 0)));
        QTRY_VERIFY(m_bars->currentText().contains("Invalid file name"));
        QCOMPARE(saved(), QStringList{});
    }

    // The stalled row has no message, so for it only the failure colour and sign are checked.
    void brokenDownloadsLeaveNothing_data()
    {
        QTest::addColumn<long long>("cutAfter");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        // The user reads what happened, not libcurl's wording.
        QTest::newRow("cut mid-way") << 100000LL << false << 0 << "The server ended the download early";
        QTest::newRow("stalled") << 100000LL << true << 0 << "";
        // The server answers 404 with a JSON error body.
        QTest::newRow("not found") << -1LL << false << 404 << "Failed to download file: HTTP 404";
    }

    // After a failed attempt the save folder must hold nothing at all, and a second attempt must
    // get the whole 2 MiB file.
    void brokenDownloadsLeaveNothing()
    {
        QFETCH(long long, cutAfter);
        QFETCH(bool, stall);
        QFETCH(int, status);
        QFETCH(QString, message);
        QStringList keys;
        const QString id = sendFiles({{"big.bin", pattern(2 * 1024 * 1024, 4)}}, &keys);
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // An inactivity limit of 300 ms ends the stalled row's download quickly.
        FileService::instance().setDownloadInactivityTimeout(300);
        // The fault targets the signed path of the one stored key; it fires once.
        fault(QStringLiteral("GET ") + signedPath(keys[0]), cutAfter, stall, status);
        // Awaited for up to 60 s; an empty result means the download failed.
        QVERIFY(!awaitTask(state.downloadFile("big.bin", 0), 60000));
        QCOMPARE(saved(), QStringList{});
        QTRY_COMPARE(m_bars->currentBackground(), QColor(0xFF991B1B));
        QCOMPARE(m_bars->currentSign(), velmora::ui::SnackSign::Cross);
        if (!message.isEmpty())
            QVERIFY2(m_bars->currentText().contains(message), qPrintable(m_bars->currentText()));
        // The next try gets the whole file.
        QVERIFY(awaitTask(state.downloadFile("big.bin", 0)));
        QCOMPARE(saved(), QStringList{"big.bin"});
    }

    // A download's bar follows the bytes received (share and rate) and ends
    // with the download; the bars behind it follow promptly.
    void downloadBarFollowsTheBytesAndEndsWithTheDownload()
    {
        // A 4 MiB body is cut and stalled after 1 MiB, so 1,048,576 of 4,194,304 bytes have
        // arrived: the 25% the bar must show.
        QStringList keys;
        const QString id = sendFiles({{"slow.bin", pattern(4 * 1024 * 1024, 6)}}, &keys);
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // The stall ends the download through the inactivity limit; it is
        // long, so a busy machine neither ends it before the first bytes
        // arrive nor before the bar below has been read.
        FileService::instance().setDownloadInactivityTimeout(velmora::test_support::kWaitMs);
        // The fault is one-shot, so the later whole download below gets the full body.
        fault(QStringLiteral("GET ") + signedPath(keys[0]), 1024 * 1024, true);
        const QString downloading = velmora::l10n::t("transaction_details.downloading");
        // The download is started but not awaited, so the bar can be read while the download runs.
        auto running = state.downloadFile("slow.bin", 0);
        // A quarter arrived and the body stalls: the bar says so while it waits.
        QTRY_VERIFY2(m_bars->currentText().startsWith(downloading + "\nslow.bin\n25% \u00B7 "), qPrintable(m_bars->currentText()));
        // The rate ends with the localized MB/s unit.
        QVERIFY(m_bars->currentText().endsWith(velmora::l10n::t("send.mb_s")));
        // The bar stands apart from the dialog it is drawn over, in both
        // themes (on the dark one it had the dialog's own colour).
        for (bool dark : {true, false}) {
            // Each theme is applied in turn, and the bar's colours are checked against it.
            const velmora::ui::Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
            velmora::ui::Style::instance().apply(theme);
            // The bar's background must reach the control contrast against the dialog's
            // background.
            const double apart = velmora::ui::contrastRatio(m_bars->currentBackground(), theme.dialog.background);
            QVERIFY2(apart >= velmora::ui::kControlContrast, qPrintable(QStringLiteral("%1 on %2: %3").arg(m_bars->currentBackground().name(), theme.dialog.background.name()).arg(apart)));
            // The text colour chosen for the bar's background must reach the text contrast on it.
            QVERIFY(velmora::ui::contrastRatio(velmora::ui::textOn(m_bars->currentBackground()), m_bars->currentBackground()) >= velmora::ui::kTextContrast);
        }
        // The stalled download ends through the inactivity limit and answers no path.
        QVERIFY(!awaitTask(std::move(running), 60000));
        // The progress bar gives way to the failure bar.
        QTRY_COMPARE(m_bars->currentBackground(), QColor(0xFF991B1B));
        // No downloading bar is left showing.
        QVERIFY(!m_bars->currentText().startsWith(downloading));

        // A whole download: its bar is gone once the file is saved, and a
        // copy made meanwhile shows within moments, not after the saved bar.
        // These bars run on a manual clock, on a host of their own.
        velmora::ManualClock clock;
        QWidget host;
        // Owned by host, which deletes it; the state below is built on host, so its bars appear
        // here.
        auto *bars = new velmora::ui::SnackBars(&host, clock);
        // A second state on the same row, drawing on host's bars.
        TransactionDetailsDialogState whole(rowOf(id), &host);
        // The one-shot fault has been used up, so this download gets the whole file.
        QVERIFY(awaitTask(whole.downloadFile("slow.bin", 0)));
        QVERIFY2(bars->currentText().startsWith(velmora::l10n::t("transaction_details.file_saved")), qPrintable(bars->currentText()));
        // Once the file is saved, the progress bar is gone and nothing waits behind the saved bar.
        QCOMPARE(bars->queued(), 0);
        // Copying queues its bar behind the saved one.
        awaitTask(whole.copyText(QStringLiteral("x")));
        QCOMPARE(bars->queued(), 1);
        // One millisecond short of the queue wait, the saved bar still shows.
        clock.advance(velmora::ui::SnackBars::kQueuedWaitMs - 1);
        QVERIFY(bars->currentText().startsWith(velmora::l10n::t("transaction_details.file_saved")));
        // One more millisecond ends the wait, and kExitMs lets the saved bar leave; the copied bar
        // is then current.
        clock.advance(1 + velmora::ui::SnackBars::kExitMs);
        QCOMPARE(bars->currentText(), velmora::l10n::t("transaction_details.text_copied"));
    }

    // The history is the account's: the details name the computer that sent
    // a transfer, and "This device" only on that computer.
    void detailsNameTheComputerThatSent()
    {
        // The transfer is sent while the origin source answers the laptop's hardware id.
        const QString id = sendFiles({{"o.bin", pattern(1000, 8)}});
        const QString me = velmora::l10n::t("transaction_details.this_device");
        TransactionDetailsDialog here(rowOf(id));
        // The "from" side is filled in later, so the check retries until it is.
        QTRY_COMPARE(here.state().fromTo().from, me);
        // Another computer of the same account reads the same row.
        TransferService::setOriginDeviceIdSource([] { return fixedId(QStringLiteral("hw-another-computer")); });
        // The origin source now answers a hardware id that matches no device, as on another
        // computer.
        TransactionDetailsDialog there(rowOf(id));
        // Names shown each in an isolate of their own.
        const auto isolated = [](const char *name) { return QChar(0x2068) + QString::fromUtf8(name) + QChar(0x2069); };
        // The target device's name is wrapped in first-strong-isolate and pop-directional-isolate
        // characters.
        QCOMPARE(there.state().fromTo().to, isolated("Phone"));
        QTRY_COMPARE(there.state().fromTo().from, isolated("Laptop"));
        // The dialog's from label ends with the isolated name.
        QVERIFY(there.findChild<QLabel *>("detailsFrom")->text().endsWith(isolated("Laptop")));
        // The laptop's hardware id is restored as the origin for the tests that follow.
        TransferService::setOriginDeviceIdSource([hw = m_laptopHw] { return fixedId(hw); });
    }

    void allFilesWithSameNamesAndCommasKeepTheirOwnContent()
    {
        // Two files named same.txt, a name with a comma, and three small binaries, each with its
        // own content.
        const QList<QPair<QString, QByteArray>> files = {{"same.txt", "first"}, {"same.txt", "second"}, {"x, y.txt", "comma"},
                                                         {"d.bin", pattern(70000, 5)}, {"e.bin", pattern(3, 6)}, {"f.bin", pattern(9, 7)}};
        const QString id = sendFiles(files);
        const TransactionView view = rowOf(id);
        // content_lines lists the names in the order they were sent.
        QCOMPARE(view.content_lines, (QStringList{"same.txt", "same.txt", "x, y.txt", "d.bin", "e.bin", "f.bin"}));
        TransactionDetailsDialogState state(view, &m_host);
        QCOMPARE(state.fileItems().size(), 6);
        // The run is started but not awaited, and is already marked as running.
        auto run = state.downloadAllFiles(state.fileItems());
        QVERIFY(state.isDownloadingAll());
        // A second press while the run goes on does nothing.
        awaitTask(state.downloadAllFiles(state.fileItems()));
        awaitTask(std::move(run));
        QVERIFY(!state.isDownloadingAll());
        // The second same.txt is saved as same (1).txt.
        QCOMPARE(saved(), (QStringList{"d.bin", "e.bin", "f.bin", "same (1).txt", "same.txt", "x, y.txt"}));
        QCOMPARE(readAll(QDir(m_folder).filePath("x, y.txt")), QByteArray("comma"));
        // Either copy may take the suffix, so the two contents are compared as a set.
        QCOMPARE((QSet<QByteArray>{readAll(QDir(m_folder).filePath("same.txt")), readAll(QDir(m_folder).filePath("same (1).txt"))}),
                 (QSet<QByteArray>{"first", "second"}));
        QCOMPARE(readAll(QDir(m_folder).filePath("d.bin")), files[3].second);
        // The all-saved bar counts all six files and names the save folder.
        QVERIFY(m_bars->currentText().startsWith(QStringLiteral("All 6 files saved!\nSaved to Velmora folder")));
        QCOMPARE(m_bars->currentSign(), velmora::ui::SnackSign::Check);
    }

    // The use case without a screen: the file service reads the transfer
    // once, reports the start, each file done and the bytes, and answers the
    // counts; a name the transfer does not store fails alone.
    void fileServiceDownloadsAllAndReportsTheRun()
    {
        const QList<QPair<QString, QByteArray>> files = {{"p.bin", pattern(50000, 3)}, {"q.bin", pattern(20000, 4)}, {"r.txt", "rrr"}};
        const QString id = sendFiles(files);
        QList<FileService::DownloadAllProgress> reports;
        const auto record = [&reports](const FileService::DownloadAllProgress &p) { reports.append(p); };
        // "nowhere.txt" has no key at position 3, so it fails alone among four names.
        const auto result = awaitTask(FileService::instance().downloadAll(id, {{"p.bin", 0}, {"q.bin", 1}, {"r.txt", 2}, {"nowhere.txt", 3}}, record));
        QCOMPARE(result.saved, 3);
        QCOMPARE(result.failed, 1);
        QVERIFY(result.toSaveFolder);
        QCOMPARE(QFileInfo(result.lastPath).absolutePath(), QDir(m_folder).absolutePath());
        QCOMPARE(saved(), (QStringList{"p.bin", "q.bin", "r.txt"}));
        QCOMPARE(readAll(QDir(m_folder).filePath("p.bin")), files[0].second);
        // At least five reports arrive: the start, then one for each of the four names.
        QVERIFY(reports.size() >= 5);
        QCOMPARE(reports.first().done, 0);
        QCOMPARE(reports.first().count, 4);
        // done and received never go back from one report to the next.
        for (qsizetype i = 1; i < reports.size(); ++i)
            QVERIFY(reports[i].done >= reports[i - 1].done && reports[i].received >= reports[i - 1].received);
        QCOMPARE(reports.last().done, 4);
        // received ends at 50,000 + 20,000 + 3 = 70,003 bytes.
        QCOMPARE(reports.last().received, qint64(50000 + 20000 + 3));
        QCOMPARE(reports.last().total, qint64(-1));   // the failed name never told its length

        // Every length known: the run's total is theirs.
        emptyFolder();
        reports.clear();
        // All three names now have keys, so every length is known.
        awaitTask(FileService::instance().downloadAll(id, {{"p.bin", 0}, {"q.bin", 1}, {"r.txt", 2}}, record));
        QCOMPARE(reports.last().total, qint64(50000 + 20000 + 3));
        QCOMPARE(reports.last().received, reports.last().total);

        // Refused before any download, with nothing written.
        emptyFolder();
        // An empty id and an unknown random id are each refused with their own message, and
        // nothing is written.
        for (const QString &wrong : {QString(), q(vs::randomUuid())}) {
            QString failure;
            try {
                awaitTask(FileService::instance().downloadAll(wrong, {{"p.bin", 0}}, record));
            } catch (const std::exception &e) {
                failure = QString::fromUtf8(e.what());
            }
            // The empty id gives "Transaction ID not found"; the unknown one gives "Transfer not
            // found".
            QCOMPARE(failure, wrong.isEmpty() ? QStringLiteral("Transaction ID not found") : QStringLiteral("Transfer not found"));
        }
        QCOMPARE(saved(), QStringList{});
    }

    // The dialog's control: busy (its ring in place of the label) while the
    // run goes on, itself again once it ended.
    void downloadAllControlIsBusyWhileTheRunGoes()
    {
        // Two small files make the run short enough for the checks that wait on it.
        const QString id = sendFiles({{"m.txt", "mmm"}, {"n.txt", "nnn"}});
        TransactionDetailsDialog dialog(rowOf(id), &m_host);
        // The button is looked up again by its object name at each step, rather than kept between
        // steps.
        auto *idle = dialog.findChild<velmora::ui::BusyButton *>(QStringLiteral("downloadAll"));
        QVERIFY(idle && !idle->isBusy());
        QVERIFY(idle->isEnabled());
        // The click starts the run, and the button is busy and disabled right after.
        idle->click();
        auto *busy = dialog.findChild<velmora::ui::BusyButton *>(QStringLiteral("downloadAll"));
        QVERIFY(busy && busy->isBusy());
        QVERIFY(!busy->isEnabled());
        // Waits for the run to end before checking the button again.
        QTRY_VERIFY(!dialog.state().isDownloadingAll());
        auto *after = dialog.findChild<velmora::ui::BusyButton *>(QStringLiteral("downloadAll"));
        QVERIFY(after && !after->isBusy());
        QCOMPARE(saved(), (QStringList{"m.txt", "n.txt"}));
    }

    // Files without an extension are files of the transfer (they have
    // storage keys): each is offered for download and download all takes
    // them all.
    void filesWithoutAnExtensionDownload()
    {
        // Three names with no extension.
        const QString id = sendFiles({{"README", "read me"}, {"LICENSE", "licence"}, {"Makefile", "all:"}});
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // Before the stored files are loaded, the three names read as texts, not files.
        QCOMPARE(state.fileItems().size(), 0);   // by their names alone they read as texts
        // Loading the transfer's stored keys turns the three names into files.
        awaitTask(state.loadStoredFiles());
        QStringList files;
        for (const ContentItem &item : state.fileItems())
            files.append(item.text);
        QCOMPARE(files, (QStringList{"README", "LICENSE", "Makefile"}));
        bool hasText = true;
        // hasText is reported false, since all three items are files.
        state.items(&hasText);
        QVERIFY(!hasText);   // so the transfer's message has its own line
        awaitTask(state.downloadAllFiles(state.fileItems()));
        // The listing is sorted by name, not in send order.
        QCOMPARE(saved(), (QStringList{"LICENSE", "Makefile", "README"}));
        QCOMPARE(readAll(QDir(m_folder).filePath("Makefile")), QByteArray("all:"));
        // A single download is read back through the path it returns.
        const auto one = awaitTask(state.downloadFile(QStringLiteral("README"), 0));
        QCOMPARE(readAll(one.value_or(QString())), QByteArray("read me"));
    }

    void allFilesCountFailuresAndAskEachTime()
    {
        QStringList keys;
        const QString id = sendFiles({{"a.txt", "aaa"}, {"b.txt", "bbb"}, {"c.txt", "ccc"}}, &keys);
        TransactionDetailsDialogState state(rowOf(id), &m_host);
        // A one-shot 404 for the second file's key.
        fault(QStringLiteral("GET ") + signedPath(keys[1]), -1, false, 404);
        awaitTask(state.downloadAllFiles(state.fileItems()));
        QCOMPARE(saved(), (QStringList{"a.txt", "c.txt"}));
        // The warning bar counts two saved and one failed, and names the Velmora folder.
        QVERIFY(m_bars->currentText().startsWith(QStringLiteral("2 saved, 1 failed\nSaved to Velmora folder")));
        QCOMPARE(m_bars->currentSign(), velmora::ui::SnackSign::Warning);
        QCOMPARE(m_bars->currentBackground(), QColor(0xFF92400E));

        // Asked for every file: one panel per file; a cancel is a failure,
        // and the files are not in the Velmora folder.
        emptyFolder();
        // With asking turned on, each file gets its own save panel.
        velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, true);
        QStringList suggested;
        const QString elsewhere = m_tmp.filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        // The panel records every suggested name, cancels b.txt, and sends the others to
        // "elsewhere".
        FileService::instance().setSavePanel([&](const QString &name, const std::optional<QString> &) -> std::optional<QString> {
            suggested.append(name);
            if (name == "b.txt")
                return std::nullopt;
            return QDir(elsewhere).filePath(name);
        });
        awaitTask(state.downloadAllFiles(state.fileItems()));
        // Asking is turned off again for the tests that follow.
        velmora::Preferences::instance().setValue(velmora::Preferences::kAskWhereToSaveFiles, false);
        // One panel was shown per file, in the transfer's order.
        QCOMPARE(suggested, (QStringList{"a.txt", "b.txt", "c.txt"}));
        QCOMPARE(readAll(QDir(elsewhere).filePath("c.txt")), QByteArray("ccc"));
        // Nothing lands in the Velmora folder.
        QCOMPARE(saved(), QStringList{});
        // Its result follows the first run's bar promptly.
        QTRY_COMPARE(m_bars->currentText(), QStringLiteral("2 saved, 1 failed"));
        QCOMPARE(m_bars->currentSign(), velmora::ui::SnackSign::Warning);
    }

    void receivedTransferIsListedAndDownloads()
    {
        // Bob's transfer to one of Alice's devices, as the backend stores it.
        signInAs(m_bobEmail);
        QStringList keys;
        const UploadResult up = [&] {
            const QString path = m_tmp.filePath("from-bob.txt");
            QFile f(path);
            // The 8 bytes written match the size given to the upload.
            f.open(QIODevice::WriteOnly);
            f.write("from bob");
            f.close();
            return awaitTask(UploadService::instance().uploadFile(PickedFile{path, "from-bob.txt", 8, std::nullopt}, {}));
        }();
        const QString transferId = q(vs::randomUuid());
        {
            // The server's database is locked while the rows are written.
            auto lock = server().lockDatabase();
            // Bob's transfer is written directly, with an expiry far ahead so it stays listed.
            SQLite::Statement t(server().database(),
                                "INSERT INTO transfers (id, sender_id, kind, file_name, file_size, r2_key, created_at, expires_at) "
                                "VALUES (?, ?, 'file', 'from-bob.txt', 8, ?, '2026-12-01T00:00:00.000000+00:00', '2099-01-01T00:00:00.000000+00:00')");
            t.bind(1, s(transferId));
            t.bind(2, s(m_bobId));
            t.bind(3, s(up.key));
            t.exec();
            // Its one target is Alice's laptop, with the status "declined".
            SQLite::Statement target(server().database(),
                                     "INSERT INTO transfer_targets (transfer_id, device_id, owner_id, device_name, status) VALUES (?, ?, ?, 'Laptop', 'declined')");
            target.bind(1, s(transferId));
            target.bind(2, s(m_laptop));
            target.bind(3, s(m_aliceId));
            target.exec();
        }
        // Back as Alice, who then sends one transfer of her own.
        signInAs(m_aliceEmail);
        const QString sent = sendFiles({{"mine.txt", "mine"}});

        // Both in the history, with their statuses.
        TransactionsScreenState history;
        // Loading runs asynchronously; the next line waits for it to end.
        history.loadData();
        QTRY_VERIFY(!history.isLoading());
        QMap<QString, QString> statuses;
        for (const auto &row : history.transactions())
            statuses.insert(row.id, row.status);
        // The received transfer shows as Declined and the sent one as Completed.
        QCOMPARE(statuses.value(transferId), QStringLiteral("Declined"));
        QCOMPARE(statuses.value(sent), QStringLiteral("Completed"));
        // The total equals the number of rows listed.
        QCOMPARE(history.totalCount(), qint64(history.transactions().size()));

        // The received one is read by its id and saved.
        TransactionDetailsDialogState state(rowOf(transferId), &m_host);
        // Alice downloads Bob's file by name through the received row.
        const auto path = awaitTask(state.downloadFile("from-bob.txt", 0));
        QCOMPARE(readAll(path.value_or(QString())), QByteArray("from bob"));
    }

    void copyTextPutsTheTextOnTheClipboard()
    {
        // A view with only an id; copyText needs nothing more.
        TransactionView entry;
        entry.id = "x";
        TransactionDetailsDialogState state(entry, &m_host);
        // Runs once with text and once with an empty string.
        for (const QString &text : {QStringLiteral("Hello there"), QString()}) {
            freshBars();
            // The clipboard holds "before" first, so an empty copy must really overwrite it.
            QGuiApplication::clipboard()->setText("before");
            awaitTask(state.copyText(text));
            QCOMPARE(QGuiApplication::clipboard()->text(), text);
            // The copied bar shows for the empty text as well.
            QCOMPARE(m_bars->currentText(), velmora::l10n::t("transaction_details.text_copied"));
        }
    }
};

// Creates the application object and runs every private slot in order.
QTEST_MAIN(TestHistoryDownloads)
#include "tst_history_downloads.moc"
