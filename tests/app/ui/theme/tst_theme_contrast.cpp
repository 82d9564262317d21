// Every colour pair the screens draw, read from the application's two
// themes: text at least 4.5:1 against what it stands on, the parts of a
// control that show it and its state at least 3:1. Then the kit's widgets as
// drawn: the disabled filled button, the off switch, the snack bars, and the
// accent colours of fixed tables made readable.

#include "app/ui/app_theme.h"
#include "app/ui/screens/history/transactions_screen.h"
#include "app/ui/screens/send/send_screen.h"
#include "app/ui/screens/send/send_widgets.h"
#include "app/ui/screens/test_share_screen.h"
#include "app/ui/widgets/dashboard_header.h"
#include "platform/ui/busy_button.h"
#include "platform/ui/snack_bars.h"
#include "platform/ui/style.h"
#include "platform/ui/switch.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QtTest>

using velmora::ui::ColorRole;
using velmora::ui::Theme;
using velmora::ui::contrastRatio;
using velmora::ui::roleName;

Q_DECLARE_METATYPE(velmora::ui::ColorRole)

namespace {

// The strongest contrast any pixel of `area` in `image` has against `fill`:
// for marks drawn with antialiased edges (a badge's number, a check), the
// mark's own colour where it covers whole pixels.
double strongestAgainst(const QImage &image, const QRect &area, const QColor &fill)
{
    double best = 1.0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            best = qMax(best, contrastRatio(image.pixelColor(x, y), fill));
    return best;
}

QString failure(const char *what, double ratio, double minimum)
{
    return QStringLiteral("%1: %2 < %3").arg(QLatin1String(what)).arg(ratio).arg(minimum);
}

} // namespace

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
            // surface: the history's error box (error, 10 %). The expired
            // row's notice is read as drawn (expiredRowReadsAsDrawn).
            const struct {
                const char *what;
                ColorRole fore;
                double tint;
                ColorRole under;
            } tinted[] = {
                {"error box", ColorRole::Error, 0.10, ColorRole::PageBackground},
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

    // An Expired history row as drawn: dimmed over the list card, its
    // expiry notice on its red tint and its "Expired" badge on its tint (the
    // notice read 4.40:1 on the light theme, the badge 2.5:1 on the dark
    // one). Read from the page's pixels: the fill beside the text and the
    // text's own pixels.
    void expiredRowReadsAsDrawn_data() { themes_data(); }
    void expiredRowReadsAsDrawn()
    {
        QFETCH(bool, dark);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        velmora::ui::Style::instance().apply(theme);
        velmora::app::TransactionsScreen screen(nullptr, false);
        screen.state().setLoader([](int, int) -> QCoro::Task<velmora::app::HistoryPage> {
            velmora::app::TransactionView row;
            row.id = QStringLiteral("gone");
            row.type = QStringLiteral("File Transfer");
            row.status = QStringLiteral("Expired");
            row.display_info = QStringLiteral("To: Laptop");
            row.files = QStringLiteral("report.pdf");
            row.size = QStringLiteral("1.00 KB");
            row.date = QStringLiteral("2025-01-02");
            row.time = QStringLiteral("10:00");
            velmora::app::HistoryPage page;
            page.transactions = {row};
            co_return page;
        });
        screen.resize(1100, 800);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        screen.start();
        QTRY_VERIFY(!screen.state().isLoading());
        QTRY_VERIFY(screen.findChild<QLabel *>("rowExpired") && screen.findChild<QLabel *>("rowExpired")->isVisible());
        QApplication::processEvents();
        const QImage image = screen.grab().toImage();
        const auto areaOf = [&](QWidget *w) { return QRect(w->mapTo(&screen, QPoint(0, 0)), w->size()); };

        // The notice: its fill at the right padding of its box.
        auto *box = screen.findChild<QWidget *>("rowExpiredNotice");
        auto *notice = screen.findChild<QLabel *>("rowExpired");
        QVERIFY(box && notice);
        const QRect boxArea = areaOf(box);
        const QColor noticeFill = image.pixelColor(boxArea.right() - 3, boxArea.center().y());
        const double noticeRatio = strongestAgainst(image, areaOf(notice), noticeFill);
        QVERIFY2(noticeRatio >= velmora::ui::kTextContrast, qPrintable(failure("expired notice", noticeRatio, velmora::ui::kTextContrast)));
        // Still the error's red: the same hue.
        const QColor text = velmora::app::TransactionsScreen::expiredNoticeColor();
        const double turn = qAbs(text.hslHueF() - theme.color(ColorRole::Error).hslHueF());
        QVERIFY2(qMin(turn, 1.0 - turn) < 0.02, qPrintable(text.name()));

        // The badge: its fill inside its border, its text inside its padding.
        auto *badge = screen.findChild<QLabel *>("statusBadge");
        QVERIFY(badge);
        const QRect badgeArea = areaOf(badge);
        const QColor badgeFill = image.pixelColor(badgeArea.left() + 4, badgeArea.center().y());
        const double badgeRatio = strongestAgainst(image, badgeArea.adjusted(8, 3, -8, -3), badgeFill);
        QVERIFY2(badgeRatio >= velmora::ui::kTextContrast, qPrintable(failure("expired badge", badgeRatio, velmora::ui::kTextContrast)));
        // The row is dimmed as drawn: its fill is not the undimmed tint.
        QVERIFY(noticeFill != velmora::ui::blend(velmora::ui::withAlpha(theme.color(ColorRole::Error), 0.1), theme.card.background));
    }

    // The send wizard's stepper on the page: the label and icon of the step
    // not yet reached (its label read 2.2:1 on the light page, 2.8:1 on the
    // dark one).
    void stepperPendingStepIsReadable_data() { themes_data(); }
    void stepperPendingStepIsReadable()
    {
        QFETCH(bool, dark);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        velmora::ui::Style::instance().apply(theme);
        QWidget page;
        page.setAutoFillBackground(true);
        QPalette palette = page.palette();
        palette.setColor(QPalette::Window, theme.color(ColorRole::PageBackground));
        page.setPalette(palette);
        page.resize(600, 92);
        auto *stepper = new velmora::app::StepperHeader(&page);
        stepper->setGeometry(0, 0, 600, 92);
        stepper->setStep(0);
        QCOMPARE(stepper->markerState(1), QStringLiteral("pending"));
        QTRY_COMPARE(stepper->markerGrowth(1), 0.0);
        const QImage image = page.grab().toImage();
        const QColor around = image.pixelColor(2, 2);
        QCOMPARE(around, theme.color(ColorRole::PageBackground));
        // The second marker: a circle of radius 22 at (width - 70, 30), its
        // label in the 140 x 20 under it.
        const QPoint centre(stepper->width() - 70, 30);
        const double label = strongestAgainst(image, QRect(centre.x() - 70, centre.y() + 22 + 6, 140, 20), around);
        QVERIFY2(label >= velmora::ui::kTextContrast, qPrintable(failure("pending step label", label, velmora::ui::kTextContrast)));
        const QColor markerFill = image.pixelColor(centre + QPoint(-17, 0));
        const double icon = strongestAgainst(image, QRect(centre - QPoint(10, 10), centre + QPoint(10, 10)), markerFill);
        QVERIFY2(icon >= velmora::ui::kControlContrast, qPrintable(failure("pending step icon", icon, velmora::ui::kControlContrast)));
    }

    // The header bell's unread badge: its number on its red (white on the
    // dark theme's light red read 2.3:1).
    void bellBadgeIsReadable_data() { themes_data(); }
    void bellBadgeIsReadable()
    {
        QFETCH(bool, dark);
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        velmora::app::NotificationBell bell;
        bell.setCount(8);
        const QImage image = bell.grab().toImage();
        // One digit: the badge is a circle of radius 9 in the top right corner.
        const QPoint centre(bell.width() - 1 - 9, 2 + 9);
        const QColor fill = image.pixelColor(centre + QPoint(-6, 0));
        QCOMPARE(fill, velmora::ui::themeColor(ColorRole::Error));
        const double ratio = strongestAgainst(image, QRect(centre - QPoint(5, 5), centre + QPoint(5, 5)), fill);
        QVERIFY2(ratio >= velmora::ui::kTextContrast, qPrintable(failure("badge number", ratio, velmora::ui::kTextContrast)));
    }

    // A chosen recipient tile: its check box stands out from the tile and
    // its white check from the box, whatever accent the device's id gives
    // (lime on white was 1.5:1).
    void chosenTileCheckIsVisible_data() { themes_data(); }
    void chosenTileCheckIsVisible()
    {
        QFETCH(bool, dark);
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        QSet<QRgb> accents;
        for (int n = 0; n < 400 && accents.size() < 12; ++n) {
            velmora::app::DeviceEntry device;
            device.id = QStringLiteral("device-%1").arg(n);
            device.name = QStringLiteral("Phone");
            device.icon = QStringLiteral("smartphone");
            const QColor accent = velmora::app::SendScreenState::getDeviceAccentFromId(device.id);
            if (accents.contains(accent.rgba()))
                continue;
            accents.insert(accent.rgba());
            // On the recipients card: the surface colour.
            QWidget card;
            card.setAutoFillBackground(true);
            QPalette palette = card.palette();
            palette.setColor(QPalette::Window, velmora::ui::themeColor(ColorRole::Surface));
            card.setPalette(palette);
            card.resize(320, 72);
            auto *tile = new velmora::app::DeviceTile(device, true, &card);
            tile->resize(320, 72);
            const QImage image = card.grab().toImage();
            // The box: 22 square at the tile's right end, 12 in from its edge.
            const QRect box(tile->width() - 2 - 12 - 22, tile->height() / 2 - 11, 22, 22);
            const QColor boxFill = image.pixelColor(box.center().x(), box.top() + 2);
            const QColor tileFill = image.pixelColor(box.left() - 3, box.center().y());
            const QString what = QStringLiteral("accent %1: box %2 on tile %3").arg(accent.name(), boxFill.name(), tileFill.name());
            QVERIFY2(contrastRatio(boxFill, tileFill) >= velmora::ui::kControlContrast,
                     qPrintable(what + QStringLiteral(": %1").arg(contrastRatio(boxFill, tileFill))));
            const double check = strongestAgainst(image, box.adjusted(3, 3, -3, -3), boxFill);
            QVERIFY2(check >= velmora::ui::kControlContrast, qPrintable(what + QStringLiteral(": check %1").arg(check)));
        }
        QCOMPARE(accents.size(), 12);
    }

    // The share test page: white on its title bar and its three buttons, and
    // the orange note on its faint orange (white on green read 2.8:1, white
    // on the dark theme's light blue 2.9:1, the note 1.7:1).
    void shareTestPageIsReadable_data() { themes_data(); }
    void shareTestPageIsReadable()
    {
        QFETCH(bool, dark);
        velmora::ui::Style::instance().apply(dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme());
        velmora::app::TestShareScreen screen;
        screen.resize(700, 900);
        const QImage image = screen.grab().toImage();
        const auto fillOf = [&](QWidget *w) { return image.pixelColor(w->mapTo(&screen, QPoint(4, w->height() / 2))); };
        QList<QPair<QWidget *, QPalette::ColorRole>> texts;
        auto *bar = screen.findChild<QLabel *>("testShareTitleBar");
        auto *note = screen.findChild<QLabel *>("testShareNote");
        QVERIFY(bar && note);
        texts << qMakePair<QWidget *, QPalette::ColorRole>(bar, QPalette::WindowText) << qMakePair<QWidget *, QPalette::ColorRole>(note, QPalette::WindowText);
        const auto buttons = screen.findChildren<QPushButton *>("testShareButton");
        QCOMPARE(buttons.size(), 3);
        for (QPushButton *button : buttons)
            texts << qMakePair<QWidget *, QPalette::ColorRole>(button, QPalette::ButtonText);
        for (const auto &[widget, role] : texts) {
            const QColor text = widget->palette().color(role);
            const QColor fill = fillOf(widget);
            const double ratio = contrastRatio(text, fill);
            QVERIFY2(ratio >= velmora::ui::kTextContrast,
                     qPrintable(QStringLiteral("%1: %2 on %3: %4").arg(widget->objectName(), text.name(), fill.name()).arg(ratio)));
        }
        QCOMPARE(bar->palette().color(QPalette::WindowText), QColor(Qt::white));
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
        // A success bar looks like the saved-file bar: white on a deep green
        // (the bright green carried black text).
        if (velmora::ui::SnackKind(kind) == velmora::ui::SnackKind::Success)
            QCOMPARE(text, QColor(Qt::white));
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
