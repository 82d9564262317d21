// The on/off switch: the whole widget is its hit area, Space toggles it,
// a disabled one ignores clicks, and its track shows the state in the
// theme's colours (and follows a theme change).

#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QImage>
#include <QSignalSpy>
#include <QTest>

using namespace velmora::ui;

namespace {

const QColor kPrimary(0xFF1E5EFF);
const QColor kTrackOff(0xFFE0E0E0);

Theme themeWith(const QString &name, QColor primary)
{
    Theme theme;
    theme.name = name;
    theme.setColor(ColorRole::Primary, primary);
    theme.setColor(ColorRole::OnPrimary, Qt::white);
    theme.setColor(ColorRole::SurfaceContainerHighest, kTrackOff);
    theme.setColor(ColorRole::Outline, QColor(0xFF777777));
    return theme;
}

// The track's colour between its left end and the knob's usual places.
QColor trackColour(Switch &s)
{
    const QImage image = s.grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2 - 9);
}

} // namespace

class TestSwitch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Style::instance().apply(themeWith(QStringLiteral("a"), kPrimary)); }

    void clicksAnywhereAndSpaceToggle()
    {
        Switch s;
        s.resize(s.sizeHint());
        s.show();
        QVERIFY(QTest::qWaitForWindowExposed(&s));
        QSignalSpy toggled(&s, &QCheckBox::toggled);
        for (const QPoint at : {QPoint(1, s.height() / 2), QPoint(s.width() - 2, 2), s.rect().center()}) {
            const bool before = s.isChecked();
            QTest::mouseClick(&s, Qt::LeftButton, {}, at);
            QCOMPARE(s.isChecked(), !before);
        }
        QCOMPARE(toggled.size(), 3);
        s.setFocus();
        QTest::keyClick(&s, Qt::Key_Space);
        QCOMPARE(toggled.size(), 4);

        s.setEnabled(false);
        const bool before = s.isChecked();
        QTest::mouseClick(&s, Qt::LeftButton, {}, s.rect().center());
        QCOMPARE(s.isChecked(), before);
    }

    void trackShowsTheStateInTheThemesColours()
    {
        Switch s;
        s.resize(s.sizeHint());
        s.setChecked(false);
        QCOMPARE(trackColour(s), kTrackOff);
        s.setChecked(true);
        QCOMPARE(trackColour(s), kPrimary);

        const QColor other(0xFF00A060);
        Style::instance().apply(themeWith(QStringLiteral("b"), other));
        QCOMPARE(trackColour(s), other);
        Style::instance().apply(themeWith(QStringLiteral("a"), kPrimary));
    }
};

QTEST_MAIN(TestSwitch)
#include "tst_switch.moc"
