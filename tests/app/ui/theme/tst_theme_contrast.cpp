// Every colour pair the screens draw, read from the application's two
// themes: text at least 4.5:1 against what it stands on, the parts of a
// control that show it and its state at least 3:1. Then the kit's widgets as
// drawn: the disabled filled button, the off switch, the snack bars, and the
// accent colours of fixed tables made readable.

#include "app/ui/app_theme.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

using velmora::ui::ColorRole;
using velmora::ui::Theme;
using velmora::ui::contrastRatio;
using velmora::ui::roleName;

Q_DECLARE_METATYPE(velmora::ui::ColorRole)

class TestThemeContrast : public QObject {
    Q_OBJECT
private slots:
    void pairsStandOut_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("fore");
        QTest::addColumn<QColor>("back");
        QTest::addColumn<double>("minimum");
        enum Kind { Text, Control };
        struct Pair {
            const char *what;
            Kind kind;
            ColorRole fore;
            ColorRole back;
        };
        // Roles the screens put on one another: titles and labels, hints,
        // links and text buttons, field errors, the error banner, the filled
        // and tonal buttons, the top bar, and the disabled buttons' grey text
        // on their grey fill.
        const Pair pairs[] = {
            {"text", Text, ColorRole::OnSurface, ColorRole::Surface},
            {"text", Text, ColorRole::OnSurface, ColorRole::PageBackground},
            {"text", Text, ColorRole::OnSurface, ColorRole::SurfaceContainerHighest},
            {"hint", Text, ColorRole::OnSurfaceVariant, ColorRole::Surface},
            {"hint", Text, ColorRole::OnSurfaceVariant, ColorRole::PageBackground},
            {"disabled button", Text, ColorRole::OnSurfaceVariant, ColorRole::SurfaceContainerHighest},
            {"link", Text, ColorRole::Primary, ColorRole::Surface},
            {"link", Text, ColorRole::Primary, ColorRole::PageBackground},
            {"error", Text, ColorRole::Error, ColorRole::Surface},
            {"error", Text, ColorRole::Error, ColorRole::PageBackground},
            {"error", Text, ColorRole::Error, ColorRole::SurfaceContainerHighest},
            {"banner", Text, ColorRole::OnErrorContainer, ColorRole::ErrorContainer},
            {"filled button", Text, ColorRole::OnPrimary, ColorRole::Primary},
            {"danger button", Text, ColorRole::OnError, ColorRole::Error},
            {"tonal button", Text, ColorRole::OnPrimaryContainer, ColorRole::PrimaryContainer},
            {"top bar", Text, ColorRole::TopBarForeground, ColorRole::TopBarBackground},
            {"background", Text, ColorRole::OnBackground, ColorRole::Background},
            // Controls: the on switch's track and a filled button against the
            // page and the cards; the off switch's knob on its track and its
            // rim on the surface.
            {"switch on", Control, ColorRole::Primary, ColorRole::Surface},
            {"switch on", Control, ColorRole::Primary, ColorRole::PageBackground},
            {"switch off knob", Control, ColorRole::OnSurfaceVariant, ColorRole::SurfaceContainerHighest},
            {"switch off rim", Control, ColorRole::OnSurfaceVariant, ColorRole::Surface},
            {"switch off rim", Control, ColorRole::OnSurfaceVariant, ColorRole::PageBackground},
        };
        for (bool dark : {false, true}) {
            const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
            const char *mode = dark ? "dark" : "light";
            for (const Pair &p : pairs) {
                QTest::addRow("%s %s: %s on %s", mode, p.what, qPrintable(roleName(p.fore)), qPrintable(roleName(p.back)))
                    << dark << theme.color(p.fore) << theme.color(p.back) << (p.kind == Text ? velmora::ui::kTextContrast : velmora::ui::kControlContrast);
            }
            // A field's edge: its idle and focus borders against the surfaces
            // it stands on; what is typed, the hint and the error on its fill.
            const QColor fill = theme.input.fill.isValid() ? theme.input.fill : theme.color(ColorRole::Surface);
            for (ColorRole around : {ColorRole::Surface, ColorRole::PageBackground}) {
                QTest::addRow("%s field idle border on %s", mode, qPrintable(roleName(around)))
                    << dark << theme.input.idleBorder << theme.color(around) << velmora::ui::kControlContrast;
                QTest::addRow("%s field focus border on %s", mode, qPrintable(roleName(around)))
                    << dark << theme.input.focusBorder << theme.color(around) << velmora::ui::kControlContrast;
            }
            for (ColorRole role : {ColorRole::OnSurface, ColorRole::OnSurfaceVariant, ColorRole::Error})
                QTest::addRow("%s field text %s on the fill", mode, qPrintable(roleName(role))) << dark << theme.color(role) << fill << velmora::ui::kTextContrast;
            // Text in a colour on a light tint of the same colour over a
            // surface: the history's error box and its expired-row notice
            // (error, 10 %).
            const struct {
                const char *what;
                ColorRole fore;
                double tint;
                ColorRole under;
            } tinted[] = {
                {"error box", ColorRole::Error, 0.10, ColorRole::PageBackground},
                {"expired notice", ColorRole::Error, 0.10, ColorRole::Surface},
            };
            for (const auto &t : tinted) {
                const QColor fore = theme.color(t.fore);
                const QColor back = velmora::ui::blend(velmora::ui::withAlpha(fore, t.tint), theme.color(t.under));
                QTest::addRow("%s %s: %s on its tint", mode, t.what, qPrintable(roleName(t.fore))) << dark << fore << back << velmora::ui::kTextContrast;
            }
        }
    }

    void pairsStandOut()
    {
        QFETCH(bool, dark);
        QFETCH(QColor, fore);
        QFETCH(QColor, back);
        QFETCH(double, minimum);
        Q_UNUSED(dark);
        QVERIFY(fore.isValid() && back.isValid());
        const double ratio = contrastRatio(fore, back);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1 on %2: %3 < %4").arg(fore.name(), back.name()).arg(ratio).arg(minimum)));
    }

    void themes_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The disabled "Next" (a filled button): its text as drawn on its fill as
    // drawn on the page. Before, grey text stood on the solid blue (1.0:1).
    void disabledFilledButtonIsReadable_data() { themes_data(); }
    void disabledFilledButtonIsReadable()
    {
        QFETCH(bool, dark);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        velmora::ui::Style::instance().apply(theme);
        for (auto variant : {velmora::ui::ButtonVariant::Filled, velmora::ui::ButtonVariant::Tonal, velmora::ui::ButtonVariant::Danger}) {
            QWidget page;
            page.resize(300, 100);
            auto *button = new QPushButton(&page);   // no text: the middle shows the fill
            velmora::ui::Style::setButtonVariant(button, variant);
            button->setGeometry(20, 20, 200, 44);
            button->setEnabled(false);
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            // As drawn on the page: a disabled button may leave its fill out.
            const QImage image = page.grab(button->geometry()).toImage();
            const QColor fill = image.pixelColor(image.width() / 2, image.height() / 2);
            const QColor text = button->palette().color(QPalette::Disabled, QPalette::ButtonText);
            const double ratio = contrastRatio(text, fill);
            QVERIFY2(ratio >= velmora::ui::kTextContrast, qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), fill.name()).arg(ratio)));
            QVERIFY(fill != theme.color(ColorRole::Primary) && fill != theme.color(ColorRole::Error));
        }
        // A busy button is disabled as well, but keeps its fill: its white
        // ring stays visible on it.
        QWidget page;
        page.resize(300, 100);
        auto *busy = new velmora::ui::BusyButton(QString(), &page);
        velmora::ui::Style::setButtonVariant(busy, velmora::ui::ButtonVariant::Filled);
        busy->setGeometry(20, 20, 200, 44);
        busy->setBusy(true);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        const QImage image = busy->grab().toImage();
        const QColor fill = image.pixelColor(image.width() - 30, image.height() / 2);
        QCOMPARE(fill, theme.color(ColorRole::Primary));
        QVERIFY(contrastRatio(theme.color(ColorRole::OnPrimary), fill) >= velmora::ui::kControlContrast);
        busy->setBusy(false);
        busy->setEnabled(false);
        QVERIFY(busy->grab().toImage().pixelColor(image.width() - 30, image.height() / 2) != theme.color(ColorRole::Primary));
    }

    // The off switch as drawn: its knob stands out from its track, and its
    // track's rim from the surface around it (both were 1.1 to 1.9:1).
    void offSwitchIsVisible_data() { themes_data(); }
    void offSwitchIsVisible()
    {
        QFETCH(bool, dark);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        velmora::ui::Style::instance().apply(theme);
        velmora::ui::Switch toggle;
        toggle.setChecked(false);
        toggle.resize(toggle.sizeHint());
        toggle.setAttribute(Qt::WA_TranslucentBackground, false);
        toggle.setAutoFillBackground(true);
        QPalette palette = toggle.palette();
        palette.setColor(QPalette::Window, theme.color(ColorRole::Surface));
        toggle.setPalette(palette);
        const QImage image = toggle.grab().toImage();
        const int midY = image.height() / 2;
        // The knob sits at the left end: its middle is 2 + 3 + 9 across.
        const QColor knob = image.pixelColor(2 + 3 + 9, midY);
        const QColor track = image.pixelColor(image.width() / 2 + 8, midY);
        const QColor around = theme.color(ColorRole::Surface);
        const QColor rim = image.pixelColor(image.width() / 2, (image.height() - 24) / 2);
        QVERIFY2(contrastRatio(knob, track) >= velmora::ui::kControlContrast,
                 qPrintable(QStringLiteral("knob %1 on track %2").arg(knob.name(), track.name())));
        QVERIFY2(contrastRatio(rim, around) >= velmora::ui::kControlContrast,
                 qPrintable(QStringLiteral("rim %1 around %2: %3").arg(rim.name(), around.name()).arg(contrastRatio(rim, around))));
    }

    // Snack bars of every kind: the text on the bar's colour.
    void snackBarTextIsReadable_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("kind");
        for (bool dark : {false, true})
            for (auto kind : {velmora::ui::SnackKind::Plain, velmora::ui::SnackKind::Success, velmora::ui::SnackKind::Failure, velmora::ui::SnackKind::Notice})
                QTest::addRow("%s kind %d", dark ? "dark" : "light", int(kind)) << dark << int(kind);
    }

    void snackBarTextIsReadable()
    {
        QFETCH(bool, dark);
        QFETCH(int, kind);
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        const QColor background = velmora::ui::SnackBars::colorFor(velmora::ui::SnackKind(kind));
        const QColor text = velmora::ui::textOn(background);
        QVERIFY2(contrastRatio(text, background) >= velmora::ui::kTextContrast, qPrintable(background.name()));
    }

    // Accent colours of fixed tables (the support page's tabs, chips and
    // badges: status, priority and category colours) as text: the same hue,
    // raised to 4.5:1 where it falls short, on the light and the dark
    // surfaces. The indigo read 4.0:1 on the dark page, the orange "In
    // Progress" badge 1.9:1 on the light one.
    void accentTextIsMadeReadable_data()
    {
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<QColor>("background");
        const QRgb accents[] = {0xFF6366F1, 0xFF10B981, 0xFFF59E0B, 0xFF8B5CF6, 0xFFEF4444, 0xFF2196F3,
                                0xFFFF9800, 0xFF4CAF50, 0xFF9E9E9E, 0xFFF44336, 0xFF9C27B0};
        for (bool dark : {false, true}) {
            const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
            for (QRgb accent : accents)
                for (ColorRole role : {ColorRole::Surface, ColorRole::PageBackground})
                    QTest::addRow("%s #%06x on %s", dark ? "dark" : "light", accent & 0xFFFFFF, qPrintable(roleName(role)))
                        << QColor::fromRgba(accent) << theme.color(role);
        }
        // White numbers on the usage guide's step badges (blue, purple and
        // green fills deepened until white reads on them).
        for (QRgb accent : {0xFF2196F3u, 0xFF9C27B0u, 0xFF4CAF50u})
            QTest::addRow("white on #%06x", accent & 0xFFFFFF) << QColor::fromRgba(accent) << QColor(Qt::white);
    }

    void accentTextIsMadeReadable()
    {
        QFETCH(QColor, accent);
        QFETCH(QColor, background);
        const QColor shown = velmora::ui::readableOn(accent, background);
        QVERIFY2(contrastRatio(shown, background) >= velmora::ui::kTextContrast, qPrintable(shown.name()));
        if (contrastRatio(accent, background) >= velmora::ui::kTextContrast)
            QCOMPARE(shown, accent);   // kept as it is when it reads already
        else
        {
            const double turn = qAbs(shown.hslHueF() - accent.hslHueF());
            QVERIFY2(qMin(turn, 1.0 - turn) < 0.02, qPrintable(shown.name()));   // the same hue
        }
        // Laid over a background: what one sees.
        QCOMPARE(velmora::ui::blend(QColor(255, 0, 0, 0), background), background);
        QCOMPARE(velmora::ui::blend(QColor(255, 0, 0, 255), background), QColor(255, 0, 0));
    }
};

QTEST_MAIN(TestThemeContrast)
#include "tst_theme_contrast.moc"
