#include "app/ui/app_theme.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"

#include <QImage>
#include <cmath>
#include <memory>
#include <QtTest>

using velmora::app::BrandLogo;

namespace {

QImage shot(BrandLogo &logo)
{
    QImage image(logo.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    logo.render(&image);
    return image;
}

// Share of the pixels that are drawn at all.
double coverage(const QImage &image)
{
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            drawn += image.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    return double(drawn) / (image.width() * image.height());
}

} // namespace

class TestBrandLogo : public QObject {
    Q_OBJECT
private slots:
    void rendersAtTheSizesUsed_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {32, 48, 72, 140})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void rendersAtTheSizesUsed()
    {
        QFETCH(int, size);
        BrandLogo logo(size, QColor(Qt::white));
        QCOMPARE(logo.size(), QSize(size, size));
        QCOMPARE(logo.sizeHint(), QSize(size, size));
        const QImage image = shot(logo);
        // The symbol fills a fair part of its square, in the given colour...
        const double c = coverage(image);
        QVERIFY2(c > 0.2 && c < 0.7, qPrintable(QString::number(c)));
        QCOMPARE(image.pixelColor(size / 2, size / 2), QColor(Qt::white));
        // ...and leaves the corners clear.
        QCOMPARE(image.pixelColor(size - 2, 1).alpha(), 0);
        QCOMPARE(image.pixelColor(size - 2, size - 2).alpha(), 0);
    }

    void pointsRight()
    {
        BrandLogo logo(96, QColor(Qt::black));
        const QImage image = shot(logo);
        // The nose is on the right half, the notch (empty) on the left middle.
        QCOMPARE(image.pixelColor(int(96 * 0.78), 48).alpha(), 255);
        QCOMPARE(image.pixelColor(int(96 * 0.18), 48).alpha(), 0);
    }

    void primaryColourByDefault()
    {
        velmora::ui::Style::instance().apply(velmora::app::buildLightTheme());
        BrandLogo logo(48);
        QCOMPARE(logo.effectiveColor(), QColor(0xFF2E5DD5));
        QCOMPARE(shot(logo).pixelColor(24, 24), QColor(0xFF2E5DD5));
        velmora::ui::Style::instance().apply(velmora::app::buildDarkTheme());
        QCOMPARE(logo.effectiveColor(), QColor(0xFF6B95FF));
        BrandLogo tinted(48, QColor(Qt::white));
        QCOMPARE(tinted.effectiveColor(), QColor(Qt::white));
    }

    // The badge (the widget as the screens show it, and the pixmap the
    // code-entry screens take) is a circle with a smooth edge.
    void badgeHasASmoothCircularEdge_data()
    {
        QTest::addColumn<bool>("widget");
        QTest::newRow("widget") << true;
        QTest::newRow("pixmap") << false;
    }
    void badgeHasASmoothCircularEdge()
    {
        QFETCH(bool, widget);
        QImage image;
        if (widget) {
            std::unique_ptr<BrandLogo> badge(BrandLogo::badge(72));
            QVERIFY(badge);
            QCOMPARE(badge->look(), BrandLogo::Look::Badge);
            QCOMPARE(badge->size(), QSize(72, 72));
            image = shot(*badge);
        } else {
            const QPixmap badge = BrandLogo::roundAppIcon(36);
            QVERIFY(!badge.isNull());
            QCOMPARE(badge.deviceIndependentSize().toSize(), QSize(36, 36));
            image = badge.toImage().convertToFormat(QImage::Format_ARGB32);
        }
        const int n = image.width();
        const double r = n / 2.0;
        int partial = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const double d = std::hypot(x + 0.5 - r, y + 0.5 - r);
                const int alpha = image.pixelColor(x, y).alpha();
                if (d < r - 1.5)
                    QVERIFY2(alpha == 255, qPrintable(QStringLiteral("hole at %1,%2").arg(x).arg(y)));
                else if (d > r + 1.0)
                    QVERIFY2(alpha == 0, qPrintable(QStringLiteral("outside the circle at %1,%2").arg(x).arg(y)));
                else if (alpha > 0 && alpha < 255)
                    ++partial;
            }
        }
        // A clipped (polygon) edge has only fully on and fully off pixels.
        QVERIFY2(partial > n, qPrintable(QString::number(partial)));
    }

    // The badge carries the mark itself: its white symbol covers the same
    // pixels as the bare mark drawn at the same scale.
    void badgeShowsTheMark()
    {
        const int n = 236; // the badge; its tile is 944 of 1024, the mark's grid 26 x 24 of them
        const int markSize = qRound(n * 26.0 * 24.0 / 944.0);
        std::unique_ptr<BrandLogo> badge(BrandLogo::badge(n));
        QVERIFY(badge);
        const QImage round = shot(*badge);
        BrandLogo mark(markSize, QColor(Qt::black));
        const QImage bare = shot(mark);
        const int offset = (n - markSize) / 2;
        int symbol = 0;
        int differing = 0;
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                const bool inMark = x >= offset && y >= offset && x < offset + markSize && y < offset + markSize
                    && bare.pixelColor(x - offset, y - offset).alpha() > 128;
                const QColor c = round.pixelColor(x, y);
                const bool white = c.alpha() > 128 && c.red() > 200 && c.green() > 200 && c.blue() > 200;
                symbol += inMark ? 1 : 0;
                differing += inMark != white ? 1 : 0;
            }
        }
        QVERIFY(symbol > n * n / 10);
        QVERIFY2(differing < symbol / 20, qPrintable(QStringLiteral("%1 of %2").arg(differing).arg(symbol)));
    }

    void noBadgeWithoutAnImage()
    {
        QCOMPARE(BrandLogo::badge(36, nullptr, QImage()), nullptr);
    }
};

QTEST_MAIN(TestBrandLogo)
#include "tst_brand_logo.moc"
