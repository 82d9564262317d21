// The sidebar's unread dot with the support services against the local
// backend: a staff reply made with the staff's `support reply` command
// lights it at start, it stays while the user reads the reply in the
// conversation, and it goes when the support page is selected again.

#include "screen_test_support.h"

#include "app/services/support_ticket_service.h"
#include "app/ui/screens/dashboard/dashboard_screen.h"
#include "app/ui/screens/support/support_ticket_detail_screen.h"
#include "app/ui/screens/support/support_tickets_list_screen.h"
#include "app/ui/widgets/dashboard_sidebar.h"

#include <QJsonObject>
#include <QProcess>
#include <QPushButton>

using namespace velmora;
using namespace velmora::app;
using namespace screen_test;

class TestSupportDot : public QObject {
    Q_OBJECT

    Backend m_backend;

    // The staff's command of the backend executable, against the running backend.
    int staff(const QStringList &args)
    {
        QProcess p;
        p.start(QStringLiteral(VELMORA_BACKEND_EXE),
                QStringList{QStringLiteral("support")} + args
                    + QStringList{QStringLiteral("--data-dir"), q(m_backend.fixture.dataDir().string()), QStringLiteral("--url"), q(m_backend.fixture.url())});
        p.waitForFinished(30000);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    static SidebarNavItem *supportEntry(DashboardScreen *d)
    {
        return d->findChild<SidebarNavItem *>(QStringLiteral("nav_4"));
    }

private slots:
    void initTestCase()
    {
        m_backend.start();
        DashboardScreen::setUnreadSupportCountSource([] { return SupportTicketService::instance().getUnreadSupportTicketsCount(); });
    }

    void staffReplyLightsTheDotUntilTheSupportPageIsSelectedAgain()
    {
        const QString email = q(m_backend.fixture.uniqueEmail("dot"));
        m_backend.fixture.signUp(s(email), s(kPassword), {{"first_name", "Robin"}, {"last_name", "Ellis"}});
        awaitTask(m_backend.service().client().auth().signInWithPassword(email, kPassword));
        const SupportTicketRecord ticket = awaitTask(SupportTicketService::instance().submitTicket({}, QStringLiteral("support"), QStringLiteral("d"), QStringLiteral("Dot")));
        const QString id = ticket.id;
        QCOMPARE(staff({QStringLiteral("status"), QStringLiteral("--ticket"), id.left(8), QStringLiteral("--status"), QStringLiteral("in_progress")}), 0);
        QCOMPARE(staff({QStringLiteral("reply"), QStringLiteral("--ticket"), id, QStringLiteral("--message"), QStringLiteral("We are on it")}), 0);

        Host host;
        host.navigator->pushReplacementNamed(QStringLiteral("/dashboard"));
        auto *dashboard = qobject_cast<DashboardScreen *>(host.navigator->currentPage());
        QVERIFY(dashboard);
        QTRY_COMPARE(dashboard->unreadSupportCount(), 1);
        QTRY_VERIFY(supportEntry(dashboard) && supportEntry(dashboard)->showsUnreadDot());

        // Read in the conversation: the dot stays.
        dashboard->onTabChanged(4);
        auto *page = qobject_cast<SupportTicketsListScreen *>(dashboard->currentPage());
        QVERIFY(page);
        QTRY_VERIFY(!page->isLoading());
        page->openTicket(id);
        QVERIFY(page->detail());
        QTRY_COMPARE(page->detail()->unreadCount(), 1);
        QTest::mouseClick(page->detail()->findChild<QPushButton *>(QStringLiteral("markReadButton")), Qt::LeftButton);
        QTRY_COMPARE(page->detail()->unreadCount(), 0);
        QCOMPARE(dashboard->unreadSupportCount(), 1);
        QVERIFY(supportEntry(dashboard)->showsUnreadDot());

        // Selected again: the count is asked anew and the dot goes.
        dashboard->onTabChanged(4);
        QTRY_COMPARE(dashboard->unreadSupportCount(), 0);
        QTRY_VERIFY(!supportEntry(dashboard)->showsUnreadDot());
    }
};

QTEST_MAIN(TestSupportDot)
#include "tst_support_dot.moc"
