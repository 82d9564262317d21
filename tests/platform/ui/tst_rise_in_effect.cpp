#include "platform/core/clock.h"
#include "platform/ui/rise_in_effect.h"

#include "velmora_test/look_compare.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QtTest>

using velmora::ManualClock;
using velmora::ui::RiseInEffect;

namespace {

// A round translucent badge and a name beside it: text and translucent
// colour are where a pixmap drawn again rounds differently from the widget
// drawn in place.
class Badge : public QWidget {
public:
    explicit Badge(QWidget *parent) : QWidget(parent)
    {
        auto *row = new QHBoxLayout(this);
        auto *round = new QWidget(this);
        round->setObjectName(QStringLiteral("round"));
        round->setFixedSize(40, 40);
        round->setAttribute(Qt::WA_StyledBackground);
        round->setStyleSheet(QStringLiteral("#round { background: rgba(33, 150, 243, 31); border-radius: 20px; }"));
        row->addWidget(round);
        auto *name = new QLabel(QStringLiteral("Laptop"), this);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        row->addWidget(name);
        setFixedSize(160, 60);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(33, 150, 243, 20));
        p.drawRoundedRect(rect(), 12, 12);
    }
};

// A window on a light background with one badge in it.
struct Row {
    QWidget window;
    Badge *badge;
    explicit Row()
    {
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, QColor(0xf7, 0xf9, 0xfa));
        window.setPalette(palette);
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(10, 10, 10, 10);
        badge = new Badge(&window);
        layout->addWidget(badge);
        window.resize(200, 80);
    }
    // What the screen shows of the badge (not the badge drawn afresh).
    QImage shownBadge()
    {
        return window.screen()->grabWindow(window.winId(), badge->x(), badge->y(), badge->width(), badge->height()).toImage();
    }
};

} // namespace

class TestRiseInEffect : public QObject {
    Q_OBJECT
private slots:
    // Once in place at full opacity, a widget looks exactly as it does
    // without the effect, however many frames the entrance drew.
    void atRestTheWidgetLooksAsWithoutTheEffect()
    {
        Row plain;
        plain.window.move(0, 0);
        plain.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&plain.window));

        Row risen;
        ManualClock clock;
        auto *effect = new RiseInEffect(12, 240, clock);
        risen.badge->setGraphicsEffect(effect);
        risen.window.move(300, 0);
        risen.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&risen.window));
        effect->start();
        for (int frame = 0; frame < 20; ++frame) {
            clock.advance(16);
            risen.window.repaint();
        }
        QCOMPARE(effect->progress(), 1.0);
        QVERIFY(!effect->isRunning());

        // Both windows reach the screen with their next flush.
        QString why;
        QVERIFY2(QTest::qWaitFor([&] { return velmora::test_support::samePixels(risen.shownBadge(), plain.shownBadge(), &why); },
                                 velmora::test_support::kWaitMs),
                 qPrintable(why));
    }

    // Half-way it is drawn lower and fainter than at rest.
    void halfWayTheWidgetIsLowerAndFainter()
    {
        ManualClock clock;
        RiseInEffect effect(12, 240, clock);
        effect.start();
        clock.advance(120);
        QVERIFY(effect.isRunning());
        QVERIFY(effect.offset() > 0 && effect.offset() < 12);
        QVERIFY(effect.opacity() > 0 && effect.opacity() < 1);
        clock.advance(200);
        QCOMPARE(effect.offset(), 0.0);
        QCOMPARE(effect.opacity(), 1.0);
    }
};

QTEST_MAIN(TestRiseInEffect)
#include "tst_rise_in_effect.moc"
