/*
 * Widget tests for DialogFrame shown inside a ModalDialog over an 800x600 window, which init
 * creates and cleanup destroys for every test. They check where the title, body and buttons land
 * in frame coordinates and that button variants become a string property. They also check that the
 * header shows plain text and hides when empty or unset. Finally, the close button must finish the
 * dialog on its own, or, where a slot is connected to closeRequested, only emit that signal and
 * leave the dialog open.
 */
#include "platform/dialogs/dialog_frame.h"
#include "platform/dialogs/modal_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using velmora::dialogs::DialogFrame;
using velmora::dialogs::ModalDialog;
namespace ui = velmora::ui;

class TestDialogFrame : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        m_window->show();
        // Waiting for exposure makes the window mapped and sized before any dialog is opened over
        // it.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() { m_window.reset(); }

    // The card gives the padding: the frame's header, body and buttons start
    // at its own edges, and the buttons sit right-aligned, in the order
    // added, kButtonGap under the body.
    void laysOutHeaderBodyAndButtonsOnTheCard()
    {
        auto *frame = new DialogFrame;
        frame->setHeader(QIcon(), QStringLiteral("Sign out"), QStringLiteral("On this computer"));
        auto *text = new QLabel(QStringLiteral("Do you really want to sign out?"));
        frame->body()->addWidget(text);
        QPushButton *cancel = frame->addButton(QStringLiteral("Cancel"), ui::ButtonVariant::Text);
        QPushButton *go = frame->addButton(QStringLiteral("Sign out"), ui::ButtonVariant::Danger);
        ModalDialog *dialog = ModalDialog::open(m_window.get(), frame);
        QVERIFY(dialog);
        // Lets pending layout requests run so the positions read below are final.
        QCoreApplication::processEvents();

        QCOMPARE(frame->titleLabel()->mapTo(frame, QPoint(0, 0)).x(), 0);
        QCOMPARE(frame->titleLabel()->mapTo(frame, QPoint(0, 0)).y(), 0);
        QCOMPARE(text->mapTo(frame, QPoint(0, 0)).x(), 0);
        // Mapping the right edge of the last button (x = its width) into the frame must equal the
        // frame width: buttons are flush right with no inner margin.
        QCOMPARE(go->mapTo(frame, QPoint(go->width(), 0)).x(), frame->width());
        QVERIFY(cancel->mapTo(frame, QPoint(0, 0)).x() < go->mapTo(frame, QPoint(0, 0)).x());
        const int textBottom = text->mapTo(frame, QPoint(0, text->height())).y();
        QCOMPARE(go->mapTo(frame, QPoint(0, 0)).y() - textBottom, velmora::dialogs::kButtonGap);
        // The button row's bottom equals the frame's bottom, so there is no padding below the
        // buttons either.
        QCOMPARE(go->mapTo(frame, QPoint(0, go->height())).y(), frame->height());
        // The ButtonVariant passed to addButton shows up as a lowercase string property named
        // variant.
        QCOMPARE(go->property("variant").toString(), QStringLiteral("danger"));
        QCOMPARE(cancel->property("variant").toString(), QStringLiteral("text"));
    }

    // Titles and subtitles carry outside text (a device's name): never markup.
    void showsTheHeaderAsPlainText()
    {
        DialogFrame frame;
        frame.setHeader(QIcon(), QStringLiteral("<b>Remove</b>"), QStringLiteral("<img src=x>"));
        QCOMPARE(frame.titleLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(frame.subtitleLabel()->textFormat(), Qt::PlainText);
        // An empty subtitle hides its label instead of leaving a blank line.
        frame.setSubtitle(QString());
        QVERIFY(frame.subtitleLabel()->isHidden());
        DialogFrame bare;
        // A frame that never got a header keeps the header hidden.
        QVERIFY(bare.header()->isHidden());
    }

    void closeButtonClosesTheDialogUnlessTheOwnerTakesIt()
    {
        auto *frame = new DialogFrame;
        frame->setTitle(QStringLiteral("New ticket"));
        QToolButton *close = frame->closeButton(QStringLiteral("Close"));
        // The close button is built with an icon even though only a text is passed in.
        QVERIFY(!close->icon().isNull());
        ModalDialog *dialog = ModalDialog::open(m_window.get(), frame);
        QSignalSpy finished(dialog, &ModalDialog::finished);
        close->click();
        QCOMPARE(finished.size(), 1);

        auto *owned = new DialogFrame;
        QToolButton *ownedClose = owned->closeButton(QStringLiteral("Close"));
        ModalDialog *ownedDialog = ModalDialog::open(m_window.get(), owned);
        QSignalSpy ownedFinished(ownedDialog, &ModalDialog::finished);
        int requests = 0;
        // Connecting here is the case under test: the click must emit closeRequested once and must
        // not finish or close the dialog.
        connect(owned, &DialogFrame::closeRequested, this, [&requests] { ++requests; });
        ownedClose->click();
        QCOMPARE(requests, 1);
        QCOMPARE(ownedFinished.size(), 0);
        QVERIFY(!ownedDialog->isClosed());
    }

private:
    std::unique_ptr<QWidget> m_window;
};

QTEST_MAIN(TestDialogFrame)
#include "tst_dialog_frame.moc"
