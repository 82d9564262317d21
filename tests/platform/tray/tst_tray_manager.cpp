/*
 * Tests the tray singleton through a listener that records calls. Before each test a probe that
 * always reports a tray host is installed and a freshly reset listener is registered; after each
 * test the listener is removed and the probe cleared. Menu tests build entries from key and label
 * pairs, trigger the resulting QActions and compare the keys the listener received. Icon tests
 * write PNGs into a temporary directory and check that refused paths leave the earlier icon in
 * place. Clicks are simulated by emitting QSystemTrayIcon::activated directly, so no real tray
 * host is needed.
 */
#include "platform/core/error.h"
#include "platform/tray/tray_manager.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmora::tray;

namespace {

// Records each listener callback; every coroutine finishes at once with co_return, so the counts
// are already updated when the triggering call returns.
class RecordingListener : public TrayListener {
public:
    // Number of plain icon presses, reached through QSystemTrayIcon::Trigger.
    int downs = 0;
    // Number of context presses, reached through QSystemTrayIcon::Context.
    int rightDowns = 0;
    // Keys of clicked menu entries in the order the clicks arrived; labels are not recorded.
    QStringList clickedKeys;
    QCoro::Task<void> onTrayIconMouseDown() override
    {
        ++downs;
        co_return;
    }
    QCoro::Task<void> onTrayIconRightMouseDown() override
    {
        ++rightDowns;
        co_return;
    }
    QCoro::Task<void> onTrayMenuItemClick(MenuItem item) override
    {
        clickedKeys << item.key;
        co_return;
    }
};

} // namespace

// The offscreen platform has no tray host. Most cases therefore replace the
// availability probe; the real probe is checked on its own.
class TestTrayManager : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    RecordingListener m_listener;

    // Writes a 16x16 red PNG into the temporary directory and returns its path; if the save fails,
    // qFatal ends the whole run because every icon test depends on this file.
    QString writeImage(const QString &name)
    {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const QString path = m_dir.filePath(name);
        if (!image.save(path, "PNG"))
            qFatal("cannot write the test image");
        return path;
    }

private slots:
    void init()
    {
        // The manager is a singleton shared by all tests, so each test installs the always-true
        // probe again.
        TrayManager::instance().setAvailabilityProbe([] { return true; });
        // Assigning a new instance resets all counters and keys while keeping the same address, so
        // the pointer registered next is the same one removed in cleanup.
        m_listener = RecordingListener();
        TrayManager::instance().addListener(&m_listener);
    }

    void cleanup()
    {
        TrayManager::instance().removeListener(&m_listener);
        // Clearing the probe with an empty function leaves the manager on its own availability
        // check, which the first test compares with Qt's.
        TrayManager::instance().setAvailabilityProbe({});
    }

    void withoutTrayHostEverySetUpStepFails()
    {
        TrayManager::instance().setAvailabilityProbe({});
        // With no probe installed, the manager must give the same answer as
        // QSystemTrayIcon::isSystemTrayAvailable.
        QCOMPARE(TrayManager::instance().isAvailable(), QSystemTrayIcon::isSystemTrayAvailable());
        // Each set-up step can only be shown to fail where no tray host exists, so desktops that
        // have one skip the rest.
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("this desktop has a tray host");
        const QString icon = writeImage(QStringLiteral("a.png"));
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setIcon(icon));
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setToolTip(QStringLiteral("Velmora")));
        QVERIFY_THROWS_EXCEPTION(velmora::Error,
                                 TrayManager::instance().setContextMenu({MenuItem{QStringLiteral("show"), QStringLiteral("Show")}}));
    }

    void iconFromFileAndFromResourceLikePaths()
    {
        const QString good = writeImage(QStringLiteral("good.png"));
        TrayManager::instance().setIcon(good);
        QCOMPARE(TrayManager::instance().iconPath(), good);
        QVERIFY(!TrayManager::instance().trayIcon()->icon().isNull());

        // A missing file and a file that is no image are refused, and the
        // icon set before stays.
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setIcon(m_dir.filePath(QStringLiteral("none.png"))));
        // The 12 bytes of text written here under a .png name show that the file name alone does
        // not make a valid icon.
        QFile junk(m_dir.filePath(QStringLiteral("junk.png")));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not an image");
        junk.close();
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setIcon(junk.fileName()));
        // A path starting with ':' names a Qt resource, and none with this name is compiled in.
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setIcon(QStringLiteral(":/no/such/resource.png")));
        // After three refused paths, the icon path is still the one from the first successful
        // call.
        QCOMPARE(TrayManager::instance().iconPath(), good);
    }

    void toolTip()
    {
        TrayManager::instance().setToolTip(QStringLiteral("Velmora"));
        QCOMPARE(TrayManager::instance().toolTip(), QStringLiteral("Velmora"));
    }

    void menuEntriesInOrderAndClicksCarryTheKey()
    {
        TrayManager::instance().setContextMenu({
            MenuItem{QStringLiteral("show"), QStringLiteral("Show Velmora")},
            MenuItem{QStringLiteral("exit"), QStringLiteral("Exit Velmora")},
        });
        QMenu *menu = TrayManager::instance().menu();
        QVERIFY(menu);
        const QList<QAction *> actions = menu->actions();
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Show Velmora"));
        QCOMPARE(actions.at(1)->text(), QStringLiteral("Exit Velmora"));
        QVERIFY(actions.at(0)->isEnabled());
        QVERIFY(actions.at(1)->isEnabled());

        // The actions are triggered in reverse order, so the recorded list follows the order of
        // clicks, not menu positions, and holds keys, not labels.
        actions.at(1)->trigger();
        actions.at(0)->trigger();
        QCOMPARE(m_listener.clickedKeys, (QStringList{QStringLiteral("exit"), QStringLiteral("show")}));
    }

    void replacingTheMenuRelabelsAndKeepsKeys()
    {
        // The same key is set first with one label and then with another, as when the language
        // changes.
        TrayManager::instance().setContextMenu({MenuItem{QStringLiteral("show"), QStringLiteral("Show Velmora")}});
        TrayManager::instance().setContextMenu({MenuItem{QStringLiteral("show"), QStringLiteral("Afficher Velmora")}});
        const QList<QAction *> actions = TrayManager::instance().menu()->actions();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions.at(0)->text(), QStringLiteral("Afficher Velmora"));
        actions.at(0)->trigger();
        // init reset the listener, so the single "show" here comes from this test's one click.
        QCOMPARE(m_listener.clickedKeys, QStringList{QStringLiteral("show")});
    }

    void menuWithAKeylessEntryIsRefusedWhole()
    {
        TrayManager::instance().setContextMenu({MenuItem{QStringLiteral("show"), QStringLiteral("Show")}});
        // The first entry is valid and the second has an empty key; the whole list must be
        // refused.
        QVERIFY_THROWS_EXCEPTION(velmora::Error, TrayManager::instance().setContextMenu({
                                                     MenuItem{QStringLiteral("exit"), QStringLiteral("Exit")},
                                                     MenuItem{QString(), QStringLiteral("Nameless")},
                                                 }));
        // The earlier one-entry menu survives, so the valid "exit" entry was not applied on its
        // own.
        QCOMPARE(TrayManager::instance().menuItems().size(), 1);
        QCOMPARE(TrayManager::instance().menuItems().at(0).key, QStringLiteral("show"));
    }

    void disabledEntry()
    {
        MenuItem item{QStringLiteral("later"), QStringLiteral("Later")};
        // The disabled flag must carry through to the created QAction's enabled state.
        item.disabled = true;
        TrayManager::instance().setContextMenu({item});
        QVERIFY(!TrayManager::instance().menu()->actions().at(0)->isEnabled());
    }

    void iconClicksReachListeners()
    {
        // The tooltip call comes before trayIcon(), whose result is then checked to be non-null.
        TrayManager::instance().setToolTip(QStringLiteral("Velmora"));
        QSystemTrayIcon *icon = TrayManager::instance().trayIcon();
        QVERIFY(icon);
        // One Trigger and two Context activations are expected to give downs == 1 and rightDowns
        // == 2.
        emit icon->activated(QSystemTrayIcon::Trigger);
        emit icon->activated(QSystemTrayIcon::Context);
        emit icon->activated(QSystemTrayIcon::Context);
        // Double and middle clicks are not handled.
        emit icon->activated(QSystemTrayIcon::DoubleClick);
        emit icon->activated(QSystemTrayIcon::MiddleClick);
        QCOMPARE(m_listener.downs, 1);
        QCOMPARE(m_listener.rightDowns, 2);
    }
};

// QTEST_MAIN builds a QApplication here, which QMenu and QSystemTrayIcon need.
QTEST_MAIN(TestTrayManager)
#include "tst_tray_manager.moc"
