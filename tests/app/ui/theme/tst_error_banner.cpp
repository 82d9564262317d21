// The error banner of the UI kit, read in the application's two themes: its
// text and icon must stand out from its background (at least 4.5:1).

#include "app/ui/app_theme.h"
#include "platform/ui/error_banner.h"
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>
#include <QtTest>

using velmora::ui::ColorRole;
using velmora::ui::ErrorBanner;
using velmora::ui::Theme;
using velmora::ui::contrastRatio;

namespace {

// The colour a role property of the widget names in `theme`.
QColor roleColour(const QWidget *widget, const char *property, const Theme &theme)
{
    // The property holds a role name; the loop tries every role below Count and returns that
    // role's colour in the given theme.
    const QString name = widget->property(property).toString();
    for (int i = 0; i < int(ColorRole::Count); ++i) {
        if (velmora::ui::roleName(ColorRole(i)) == name)
            return theme.color(ColorRole(i));
    }
    // An invalid QColor when no role name matches, for example when the property is unset; callers
    // fail on it through isValid.
    return {};
}

} // namespace

class TestErrorBanner : public QObject {
    Q_OBJECT
private slots:
    // Both ends of the scale are pinned, 21 for black and white in either order and 1 for a colour
    // against itself, plus two pairs just under the 4.5 bar used below.
    void contrastRatioOfKnownPairs_data()
    {
        QTest::addColumn<QColor>("a");
        QTest::addColumn<QColor>("b");
        QTest::addColumn<double>("ratio");
        QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
        QTest::newRow("white on black") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
        QTest::newRow("same colour") << QColor(0xB00020) << QColor(0xB00020) << 1.0;
        QTest::newRow("grey 777 on white") << QColor(0x777777) << QColor(Qt::white) << 4.478;
        QTest::newRow("pure red on white") << QColor(Qt::red) << QColor(Qt::white) << 3.998;
    }

    void contrastRatioOfKnownPairs()
    {
        QFETCH(QColor, a);
        QFETCH(QColor, b);
        QFETCH(double, ratio);
        // A tolerance of 0.01 is tighter than the 0.022 gap between the grey row's 4.478 and 4.5,
        // so an error that would move that pair across the bar fails here.
        QVERIFY2(qAbs(contrastRatio(a, b) - ratio) < 0.01, qPrintable(QString::number(contrastRatio(a, b))));
    }

    void readableInBothThemes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void readableInBothThemes()
    {
        QFETCH(bool, dark);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        ErrorBanner banner;
        const QColor background = roleColour(&banner, "surfaceRole", theme);
        QVERIFY(background.isValid());
        // The text and the icon are each measured against the banner's surface role and must reach
        // 4.5:1; the failure text names both colours and the ratio.
        for (const QWidget *content : {static_cast<const QWidget *>(banner.textLabel()), static_cast<const QWidget *>(banner.iconLabel())}) {
            const QColor text = roleColour(content, "colorRole", theme);
            QVERIFY(text.isValid());
            const double ratio = contrastRatio(text, background);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), background.name()).arg(ratio)));
        }
    }

    void messageShowsAndHidesAndCloseAsks()
    {
        QWidget host;
        ErrorBanner banner(&host, velmora::ui::ErrorBannerOptions{false, true});
        // The host is shown first because isVisible is true only when every ancestor is shown too,
        // so setMessage could not be seen to show the banner without it.
        host.show();
        QVERIFY(!banner.isVisible());
        banner.setMessage(QStringLiteral("Invalid code"));
        QVERIFY(banner.isVisible());
        QCOMPARE(banner.textLabel()->text(), QStringLiteral("Invalid code"));
        QSignalSpy closing(&banner, &ErrorBanner::closeRequested);
        // The click only emits closeRequested once; hiding comes from passing nullopt to
        // setMessage.
        QTest::mouseClick(banner.closeButton(), Qt::LeftButton);
        QCOMPARE(closing.count(), 1);
        banner.setMessage(std::nullopt);
        QVERIFY(!banner.isVisible());
        // A banner built with default options has no close button, unlike the options used here.
        QVERIFY(!ErrorBanner().closeButton());
        QVERIFY(!banner.closeButton()->icon().isNull());
    }

    // The sign is drawn, never a text glyph that falls back to a colour
    // emoji; an owner that draws its own gets an empty label to fill.
    void drawsItsWarningSign()
    {
        ErrorBanner banner;
        QVERIFY(banner.iconLabel()->text().isEmpty());
        QVERIFY(!banner.iconLabel()->pixmap().isNull());
        ErrorBanner own(nullptr, velmora::ui::ErrorBannerOptions{false, false});
        // With both options false the label gets no pixmap, while the default banner has one and
        // no text.
        QVERIFY(own.iconLabel()->pixmap().isNull());
    }
};

QTEST_MAIN(TestErrorBanner)
#include "tst_error_banner.moc"
