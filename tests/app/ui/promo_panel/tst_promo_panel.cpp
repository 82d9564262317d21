#include "app/ui/app_theme.h"
#include "app/ui/widgets/brand_logo.h"
#include "app/ui/widgets/promo_panel.h"
#include "platform/ui/style.h"

#include <QImage>
#include <QtTest>

using velmora::app::BrandLogo;
using velmora::app::PromoPanel;

namespace {

// The illustration as drawn, and where its card lies in it.
QImage drawIllustration(PromoPanel &panel, QRectF *card, const QSizeF &artwork)
{
    panel.resize(640, 800);
    panel.show();
    QWidget *illustration = panel.illustration();
    QImage image(illustration->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    illustration->render(&image);
    const QSizeF scaled = artwork.scaled(QSizeF(illustration->size()), Qt::KeepAspectRatio);
    *card = QRectF(QPointF((illustration->width() - scaled.width()) / 2, (illustration->height() - scaled.height()) / 2), scaled);
    return image;
}

} // namespace

class TestPromoPanel : public QObject {
    Q_OBJECT
private slots:
    // The card behind the artwork is the theme's surface, lightly tinted: dark
    // in the dark theme, and never white, where the artwork's white pages
    // would vanish.
    void illustrationCardFollowsTheTheme_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("dark");
        for (const char *path : {":/assets/images/Filing system-rafiki.png", ":/assets/images/Sign up-amico.png"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 light").arg(QLatin1String(path)))) << QString::fromLatin1(path) << false;
            QTest::newRow(qPrintable(QStringLiteral("%1 dark").arg(QLatin1String(path)))) << QString::fromLatin1(path) << true;
        }
    }
    void illustrationCardFollowsTheTheme()
    {
        QFETCH(QString, path);
        QFETCH(bool, dark);
        auto &style = velmora::ui::Style::instance();
        style.apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        const QImage artwork(path);
        QVERIFY(!artwork.isNull());
        PromoPanel panel(path, PromoPanel::IconFallback::None);
        QRectF card;
        const QImage image = drawIllustration(panel, &card, artwork.size());
        const QColor surface = style.color(velmora::ui::ColorRole::Surface);
        // Two spots with nothing of the artwork on them: inside the top-left
        // corner's curve and halfway down the left edge.
        const QColor c = image.pixelColor((card.topLeft() + QPointF(30, 30)).toPoint());
        QCOMPARE(image.pixelColor(QPointF(card.left() + 10, card.center().y()).toPoint()), c);
        auto near = [](const QColor &a, const QColor &b, int by) {
            return qAbs(a.red() - b.red()) <= by && qAbs(a.green() - b.green()) <= by && qAbs(a.blue() - b.blue()) <= by;
        };
        QVERIFY2(near(c, surface, 24), qPrintable(c.name() + QLatin1Char(' ') + surface.name()));
        QVERIFY2(!near(c, Qt::white, 8), qPrintable(c.name()));
        QVERIFY2(dark ? c.lightnessF() < 0.3 : c.lightnessF() > 0.85, qPrintable(c.name()));
        // The card's square corner is the bottom-left one; the others are
        // rounded off and show the panel behind.
        QCOMPARE(image.pixelColor((card.bottomLeft() + QPointF(1, -2)).toPoint()), c);
        QVERIFY(image.pixelColor((card.topRight() + QPointF(-2, 1)).toPoint()) != c);
    }

    void appIconIsTheBrandBadge_data()
    {
        QTest::addColumn<int>("fallback");
        QTest::newRow("none") << int(PromoPanel::IconFallback::None);
        QTest::newRow("brand logo") << int(PromoPanel::IconFallback::BrandLogo);
    }
    void appIconIsTheBrandBadge()
    {
        QFETCH(int, fallback);
        PromoPanel panel(QStringLiteral(":/assets/images/Sign up-amico.png"), PromoPanel::IconFallback(fallback));
        const QList<BrandLogo *> logos = panel.findChildren<BrandLogo *>();
        QCOMPARE(logos.size(), 1);
        QCOMPARE(logos.first()->look(), BrandLogo::Look::Badge);
        QCOMPARE(logos.first()->size(), QSize(36, 36));
    }
};

QTEST_MAIN(TestPromoPanel)
#include "tst_promo_panel.moc"
