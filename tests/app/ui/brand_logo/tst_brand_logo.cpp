#include "app/ui/app_theme.h"
#include "platform/ui/style.h"
#include "app/ui/widgets/brand_logo.h"

#include <QImage>
#include <cmath>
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

    void roundAppIconHasASmoothCircularEdge()
    {
        const QPixmap badge = BrandLogo::roundAppIcon(36);
        QVERIFY(!badge.isNull());
        QCOMPARE(badge.deviceIndependentSize().toSize(), QSize(36, 36));
        const QImage image = badge.toImage().convertToFormat(QImage::Format_ARGB32);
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
};

QTEST_MAIN(TestBrandLogo)
#include "tst_brand_logo.moc"
