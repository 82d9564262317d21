// The application-wide input rules: the mouse wheel over a combo box or spin
// box of a scrolling page scrolls the page unless the box has the focus, and
// Esc in a text field clears it, then leaves it, without reaching the page.

#include "platform/ui/input_guards.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

using velmora::ui::InputGuards;

namespace {

// A page that counts the Esc presses that reach it (its back request).
class Page : public QWidget {
public:
    int escapes = 0;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            ++escapes;
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

// A tall scrolling page with one value box in its middle.
struct ScrollingPage {
    QScrollArea area;
    QWidget *box = nullptr;

    explicit ScrollingPage(const QString &kind)
    {
        auto *content = new QWidget;
        auto *column = new QVBoxLayout(content);
        column->addSpacing(600);
        if (kind == QLatin1String("combo")) {
            auto *combo = new QComboBox;
            combo->addItems({QStringLiteral("Portugal"), QStringLiteral("South Korea"), QStringLiteral("Spain")});
            box = combo;
        } else if (kind == QLatin1String("editable combo")) {
            auto *combo = new QComboBox;
            combo->setEditable(true);
            combo->addItems({QStringLiteral("Portugal"), QStringLiteral("South Korea"), QStringLiteral("Spain")});
            box = combo;
        } else if (kind == QLatin1String("spin")) {
            auto *spin = new QSpinBox;
            spin->setRange(0, 100);
            spin->setValue(50);
            box = spin;
        } else {
            auto *spin = new QDoubleSpinBox;
            spin->setRange(0, 100);
            spin->setValue(50);
            box = spin;
        }
        column->addWidget(box);
        column->addSpacing(1200);
        area.setWidget(content);
        area.setWidgetResizable(true);
        area.resize(400, 500);
        area.show();
        area.verticalScrollBar()->setValue(300);
    }

    QVariant value() const
    {
        if (auto *combo = qobject_cast<QComboBox *>(box))
            return combo->currentIndex();
        if (auto *spin = qobject_cast<QAbstractSpinBox *>(box))
            return spin->text();
        return {};
    }

    // `inner`: delivered where the pointer is, the box or its inner line
    // edit; otherwise to the box (a synthesized event does not travel up
    // from the inner edit as the system's does).
    void wheelDown(bool inner = true)
    {
        QWidget *under = inner ? box->childAt(box->rect().center()) : nullptr;
        QWidget *target = under ? under : box;
        const QPointF at = target->mapFrom(box, box->rect().center());
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }
};

} // namespace

class TestInputGuards : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        InputGuards::install();
        InputGuards::install();   // once is enough; a second call changes nothing
        QVERIFY(InputGuards::isInstalled());
    }

    void wheelOverAValueBox_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char *kind : {"combo", "editable combo", "spin", "double spin"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void wheelOverAValueBox()
    {
        QFETCH(QString, kind);
        ScrollingPage page(kind);
        QVERIFY(QTest::qWaitForWindowExposed(&page.area));
        QVERIFY((page.box->focusPolicy() & Qt::WheelFocus) != Qt::WheelFocus);   // the wheel gives no focus

        // Without the focus (the window gave it to the box on showing): the
        // page scrolls, the value stays.
        if (QWidget *focused = QApplication::focusWidget())
            focused->clearFocus();
        QVERIFY(!page.box->hasFocus() && !page.box->isAncestorOf(QApplication::focusWidget()));
        const QVariant before = page.value();
        const int scrolled = page.area.verticalScrollBar()->value();
        page.wheelDown();
        QCOMPARE(page.value(), before);
        QVERIFY2(page.area.verticalScrollBar()->value() > scrolled, qPrintable(QString::number(page.area.verticalScrollBar()->value())));
        QVERIFY(!page.box->hasFocus() && !page.box->isAncestorOf(QApplication::focusWidget()));

        // With the focus the box keeps the wheel.
        page.box->setFocus();
        QTRY_VERIFY(page.box->hasFocus() || page.box->isAncestorOf(QApplication::focusWidget()));
        const int held = page.area.verticalScrollBar()->value();
        page.wheelDown(false);
        QVERIFY(page.value() != before);
        QCOMPARE(page.area.verticalScrollBar()->value(), held);
    }

    void escapeBelongsToTheTextField_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("line edit") << "line";
        QTest::newRow("plain text edit") << "plain";
        QTest::newRow("rich text edit") << "rich";
    }

    void escapeBelongsToTheTextField()
    {
        QFETCH(QString, kind);
        Page page;
        page.setFocusPolicy(Qt::StrongFocus);
        auto *column = new QVBoxLayout(&page);
        QWidget *field = kind == QLatin1String("line") ? static_cast<QWidget *>(new QLineEdit)
            : kind == QLatin1String("plain")           ? static_cast<QWidget *>(new QPlainTextEdit)
                                                       : static_cast<QWidget *>(new QTextEdit);
        column->addWidget(field);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        auto textOf = [field] {
            if (auto *line = qobject_cast<QLineEdit *>(field))
                return line->text();
            if (auto *plain = qobject_cast<QPlainTextEdit *>(field))
                return plain->toPlainText();
            return qobject_cast<QTextEdit *>(field)->toPlainText();
        };
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("typed search"));
        QVERIFY(InputGuards::holdsTypedText(&page));

        QTest::keyClick(field, Qt::Key_Escape);   // clears
        QCOMPARE(textOf(), QString());
        QVERIFY(field->hasFocus());
        QCOMPARE(page.escapes, 0);
        QTest::keyClick(field, Qt::Key_Escape);   // leaves the empty field
        QVERIFY(!field->hasFocus());
        QCOMPARE(page.escapes, 0);
        QTest::keyClick(&page, Qt::Key_Escape);   // now the page's
        QCOMPARE(page.escapes, 1);
        QVERIFY(!InputGuards::holdsTypedText(&page));
    }

    void readOnlyFieldsHoldNoTypedText()
    {
        QWidget page;
        auto *column = new QVBoxLayout(&page);
        auto *shown = new QLineEdit(QStringLiteral("shown, not typed"));
        shown->setReadOnly(true);
        column->addWidget(shown);
        auto *spin = new QSpinBox;
        spin->setValue(3);
        column->addWidget(spin);
        page.show();
        QVERIFY(!InputGuards::holdsTypedText(&page));
    }
};

QTEST_MAIN(TestInputGuards)
#include "tst_input_guards.moc"
