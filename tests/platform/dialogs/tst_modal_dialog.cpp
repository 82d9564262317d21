/*
 * Tests ModalDialog, which shows a content widget on a card over a barrier covering the whole
 * top-level window of the widget it is opened from. It reports its result through the finished
 * signal, through an awaitable result() and through showModal. Each test opens over m_behind, a
 * button in a fresh 800x600 window. The tests check geometry as the window or content changes,
 * that repaints stay inside the card, and how presses, Escape and Return/Enter are routed. They
 * also check that the first close fixes the result and the dialog is deleted afterwards.
 */
#include "platform/dialogs/modal_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QSignalSpy>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <optional>

using velmora::dialogs::ModalDialog;
using velmora::dialogs::ModalOptions;

namespace {

// Counts its own paints.
class PaintCounter : public QWidget {
public:
    using QWidget::QWidget;
    // Incremented by each paint event reaching this widget; read before and after repaints
    // elsewhere to show they did not touch it.
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override { ++paints; }
};

// Sums how far each channel is from 255: white gives 0, black gives 765, so a larger value means a
// darker pixel.
int darkness(const QImage &image, QPoint at)
{
    const QColor c = image.pixelColor(at);
    return 255 * 3 - c.red() - c.green() - c.blue();
}

} // namespace

class TestModalDialog : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(800, 600);
        // The widget dialogs are opened from; its 100x30 area near the top-left is also where the
        // barrier test aims its click.
        m_behind = new QPushButton("behind", m_window.get());
        m_behind->setGeometry(10, 10, 100, 30);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() { m_window.reset(); }

    void coversTheWindowAndCentresTheCard()
    {
        auto *content = new QLabel("Are you sure?");
        ModalDialog *dialog = ModalDialog::open(m_behind, content);
        QVERIFY(dialog);
        // Opening from a child still parents the dialog to the top-level window and covers its
        // full rect.
        QCOMPARE(dialog->parentWidget(), m_window.get());
        QCOMPARE(dialog->geometry(), m_window->rect());
        QVERIFY(content->isVisible());
        const QRect card = dialog->card()->geometry();
        // In an 800x600 window the card centre must lie within one pixel of (400, 300), allowing
        // for rounding of odd sizes.
        QVERIFY(qAbs(card.center().x() - 400) <= 1);
        QVERIFY(qAbs(card.center().y() - 300) <= 1);
        // Resizing the window must resize the barrier and re-centre the card, here to x = 500.
        m_window->resize(1000, 700);
        QCOMPARE(dialog->geometry(), m_window->rect());
        QVERIFY(qAbs(dialog->card()->geometry().center().x() - 500) <= 1);
        dialog->close();
    }

    // A repaint of one view inside the card (a pressed button, a busy ring)
    // repaints that view alone; the rest of the card is not drawn again.
    // The card still casts its shadow below it.
    void aRepaintInsideTheCardStaysLocalAndTheCardCastsAShadow()
    {
        m_window->setStyleSheet(QStringLiteral("background: white;"));
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        auto *other = new PaintCounter;
        other->setMinimumSize(200, 120);
        column->addWidget(other);
        auto *button = new QPushButton("Send");
        column->addWidget(button);
        // A fully transparent barrier leaves the white background unshaded, so any darkening under
        // the card can only be its shadow.
        ModalDialog *dialog = ModalDialog::open(m_behind, content, {.barrierColor = QColor(0, 0, 0, 0)});
        QTRY_VERIFY(other->paints > 0);
        const QImage shot = m_window->grab().toImage();
        const QRect card = dialog->card()->geometry();
        // Compares a pixel 10 px below the card with one 60 px below, clamped to the image's last
        // row; the nearer one must be darker.
        const QPoint under(card.center().x(), card.bottom() + 10);
        const QPoint far(card.center().x(), qMin(shot.height() - 1, card.bottom() + 60));
        QVERIFY2(darkness(shot, under) > darkness(shot, far), "no shadow under the card");

        const int before = other->paints;
        // repaint() paints at once, so if it dragged the rest of the card along, the
        // PaintCounter's count would grow.
        for (int i = 0; i < 3; ++i)
            button->repaint();
        QCoreApplication::processEvents();
        QCOMPARE(other->paints, before);
        dialog->close();
    }

    void cardFollowsContentThatGrows()
    {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->addWidget(new QLabel("Step one"));
        auto *more = new QLabel("Step two\nwith\nseveral\nlines");
        more->hide();
        column->addWidget(more);
        ModalDialog *dialog = ModalDialog::open(m_behind, content);
        // Showing the hidden label must grow the card by more than 30 px to its new size hint
        // while it stays centred at y = 300.
        const int before = dialog->card()->height();
        more->show();
        QTRY_VERIFY(dialog->card()->height() > before + 30);
        QCOMPARE(dialog->card()->height(), dialog->card()->sizeHint().height());
        QVERIFY(qAbs(dialog->card()->geometry().center().y() - 300) <= 1);
        // The newly shown label must lie within the content widget, not be cut at its old height.
        QVERIFY(more->geometry().bottom() <= content->height());
    }

    // Content as large as the room the modal names for it fits the card
    // whole, in any window: nothing is squeezed, nothing leaves the window.
    void contentOfTheNamedRoomFitsTheCard_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("wide") << QSize(1280, 800);
        QTest::newRow("narrow") << QSize(700, 900);
        QTest::newRow("small") << QSize(420, 360);
    }

    void contentOfTheNamedRoomFitsTheCard()
    {
        QFETCH(QSize, window);
        m_window->resize(window);
        // The room must be positive and smaller than the window on both axes, and a null window
        // gives an empty QSize.
        const QSize room = ModalDialog::contentRoom(m_window.get());
        QVERIFY(room.width() > 0 && room.height() > 0);
        QVERIFY(room.width() < window.width() && room.height() < window.height());
        auto *content = new QWidget;
        content->setFixedSize(room);
        ModalDialog *dialog = ModalDialog::open(m_behind, content);
        // Waits for layout: fixed-size content keeps exactly that size, the card stays inside the
        // window and the content lies wholly inside the card.
        QTRY_COMPARE(content->size(), room);
        QVERIFY(m_window->rect().contains(dialog->card()->geometry()));
        QVERIFY(dialog->card()->rect().contains(QRect(content->mapTo(dialog->card(), QPoint(0, 0)), content->size())));
        QCOMPARE(ModalDialog::contentRoom(nullptr), QSize());
        dialog->close();
    }

    void barrierBlocksTheWindowAndDismisses()
    {
        int behindClicks = 0;
        connect(m_behind, &QPushButton::clicked, this, [&] { ++behindClicks; });
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"));
        QSignalSpy finished(dialog, &ModalDialog::finished);
        // A press over the button behind lands on the barrier.
        QTest::mouseClick(m_window.get()->childAt(50, 25), Qt::LeftButton, {}, QPoint(40, 15));
        QCOMPARE(behindClicks, 0);
        QCOMPARE(finished.count(), 1);
        // Dismissal by the barrier finishes with an invalid QVariant, which tells it apart from a
        // close() given a value.
        QVERIFY(!finished.first().at(0).isValid());
    }

    void pressOnTheCardDoesNotDismiss()
    {
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"));
        // Becomes null once the dialog is deleted, which the last check waits for after close(42).
        QPointer<ModalDialog> guard(dialog);
        QSignalSpy finished(dialog, &ModalDialog::finished);
        const QPoint onCard = dialog->card()->geometry().center();
        QTest::mouseClick(dialog, Qt::LeftButton, {}, onCard);
        QCOMPARE(finished.count(), 0);
        dialog->close(42);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toInt(), 42);
        QTRY_VERIFY(guard.isNull());
    }

    void withoutDismissingBarrier()
    {
        // With false here, neither a barrier press at (5, 5) nor Escape may finish the dialog;
        // only an explicit close does.
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"), ModalOptions{false});
        QSignalSpy finished(dialog, &ModalDialog::finished);
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(finished.count(), 0);
        QVERIFY(dialog->isVisible());
        dialog->close(QStringLiteral("done"));
        QCOMPARE(finished.count(), 1);
    }

    void escapeDismissesWhenAllowed()
    {
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"));
        QSignalSpy finished(dialog, &ModalDialog::finished);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
    }

    // Return, and Enter of the keypad, that nothing inside used press the
    // content's default button, shown and enabled; a key with a modifier,
    // another key, or a dialog whose default cannot be pressed presses
    // nothing and leaves the dialog open.
    void returnAndEnterPressTheDefaultButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("from");      // "barrier" or "field": where the key is typed
        QTest::addColumn<QString>("fallback");  // the default button: "set", "none", "disabled", "hidden"
        QTest::addColumn<bool>("pressed");
        // Modifiers travel as int in the table and are cast back when the key is sent;
        // KeypadModifier alone still counts as plain Enter.
        const int none = int(Qt::NoModifier), keypad = int(Qt::KeypadModifier);
        QTest::newRow("Return") << int(Qt::Key_Return) << none << "barrier" << "set" << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << keypad << "barrier" << "set" << true;
        QTest::newRow("Enter") << int(Qt::Key_Enter) << none << "barrier" << "set" << true;
        QTest::newRow("Return in a field") << int(Qt::Key_Return) << none << "field" << "set" << true;
        QTest::newRow("Ctrl+Return") << int(Qt::Key_Return) << int(Qt::ControlModifier) << "barrier" << "set" << false;
        // Shift on top of the keypad flag is a real modifier, so it presses nothing.
        QTest::newRow("Shift+Enter") << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << "barrier" << "set" << false;
        QTest::newRow("Space") << int(Qt::Key_Space) << none << "barrier" << "set" << false;
        QTest::newRow("no default") << int(Qt::Key_Return) << none << "barrier" << "none" << false;
        QTest::newRow("default disabled") << int(Qt::Key_Return) << none << "barrier" << "disabled" << false;
        QTest::newRow("default hidden") << int(Qt::Key_Return) << none << "barrier" << "hidden" << false;
    }
    void returnAndEnterPressTheDefaultButton()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, from);
        QFETCH(QString, fallback);
        QFETCH(bool, pressed);
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        auto *field = new QLineEdit;
        column->addWidget(field);
        auto *other = new QPushButton("Cancel");
        auto *main = new QPushButton("Got it");
        column->addWidget(other);
        column->addWidget(main);
        // One button serves every row: fallback switches off default, enabled or visible in turn,
        // so each rejecting row differs from "set" by one property.
        main->setDefault(fallback != QLatin1String("none"));
        main->setEnabled(fallback != QLatin1String("disabled"));
        main->setVisible(fallback != QLatin1String("hidden"));
        int mainPresses = 0, otherPresses = 0;
        connect(main, &QPushButton::clicked, this, [&] {
            ++mainPresses;
            // ModalDialog::of finds the dialog holding main; closing with "main" lets the test
            // tell this press from any other ending.
            ModalDialog::of(main)->close(QStringLiteral("main"));
        });
        connect(other, &QPushButton::clicked, this, [&] { ++otherPresses; });
        ModalDialog *dialog = ModalDialog::open(m_behind, content);
        QSignalSpy finished(dialog, &ModalDialog::finished);
        // Typing into the QLineEdit checks that Return still reaches the default button while a
        // child has focus; other rows type on the dialog itself.
        QWidget *target = from == QLatin1String("field") ? static_cast<QWidget *>(field) : dialog;
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(mainPresses, pressed ? 1 : 0);
        QCOMPARE(otherPresses, 0);
        QCOMPARE(finished.count(), pressed ? 1 : 0);
        // A pressed row has already closed the dialog with "main"; other rows leave it open, so
        // the else branch closes it.
        if (pressed)
            QCOMPARE(finished.first().at(0).toString(), QStringLiteral("main"));
        else
            dialog->close();
    }

    void awaitedResultComesFromTheContent()
    {
        auto *button = new QPushButton("OK");
        connect(button, &QPushButton::clicked, button, [button] { ModalDialog::of(button)->close(QStringLiteral("ok")); });
        // A zero-delay timer fires only once waitFor runs an event loop, so the click happens
        // while showModal is being awaited.
        QTimer::singleShot(0, button, [button] { button->click(); });
        // showModal's task yields the value given to close(); waitFor runs a local loop until that
        // value is ready.
        const QVariant result = QCoro::waitFor(velmora::dialogs::showModal(m_behind, button));
        QCOMPARE(result.toString(), QStringLiteral("ok"));
    }

    void awaitedResultSurvivesAFlushOfDeferredDeletes()
    {
        // Closed from a queued call; the test loop then deletes what waits
        // for deletion before anything else: the awaiting coroutine must
        // still get the result, and the dialog still go.
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"));
        QPointer<ModalDialog> guard(dialog);
        std::optional<QVariant> got;
        // The coroutine writes whatever result() yields into got, so got.has_value() shows that it
        // was resumed.
        auto wait = [](ModalDialog *d, std::optional<QVariant> *out) -> QCoro::Task<> { *out = co_await d->result(); };
        QCoro::Task<> task = wait(dialog, &got);
        // The queued close runs on the next processEvents; the deferred-delete flush then comes
        // before the coroutine resumes, and got must still become 7.
        QMetaObject::invokeMethod(dialog, [dialog] { dialog->close(7); }, Qt::QueuedConnection);
        QCoreApplication::processEvents();
        QVERIFY(dialog->isClosed());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY(got.has_value());
        QCOMPARE(got->toInt(), 7);
        QTRY_VERIFY(guard.isNull());
    }

    void secondCloseIsIgnored()
    {
        ModalDialog *dialog = ModalDialog::open(m_behind, new QLabel("x"));
        QSignalSpy finished(dialog, &ModalDialog::finished);
        // The first close fixes the result; the second emits nothing and leaves 1 as the value.
        dialog->close(1);
        dialog->close(2);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().at(0).toInt(), 1);
    }

private:
    // Owns m_behind and every dialog, which becomes its child, so resetting it in cleanup removes
    // anything a test left open.
    std::unique_ptr<QWidget> m_window;
    QPushButton *m_behind = nullptr;
};

QTEST_MAIN(TestModalDialog)
#include "tst_modal_dialog.moc"
