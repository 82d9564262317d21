// Every text colour the way-in screens draw, against every surface it is
// drawn on, read from the application's two themes: at least 4.5:1.

#include "app/ui/app_theme.h"

#include <QtTest>

using velmora::ui::ColorRole;
using velmora::ui::Theme;
using velmora::ui::contrastRatio;
using velmora::ui::roleName;

Q_DECLARE_METATYPE(velmora::ui::ColorRole)

class TestThemeContrast : public QObject {
    Q_OBJECT
private slots:
    void textStandsOutFromItsSurface_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::addColumn<ColorRole>("text");
        QTest::addColumn<ColorRole>("surface");
        // The pairs the forms use: titles and labels, hints and dividers'
        // words, links and text buttons, field errors, the error banner, the
        // e-mail box of the code entry.
        const std::pair<ColorRole, ColorRole> pairs[] = {
            {ColorRole::OnSurface, ColorRole::Surface},
            {ColorRole::OnSurface, ColorRole::PageBackground},
            {ColorRole::OnSurface, ColorRole::SurfaceContainerHighest},
            {ColorRole::OnSurfaceVariant, ColorRole::Surface},
            {ColorRole::OnSurfaceVariant, ColorRole::PageBackground},
            {ColorRole::OnSurfaceVariant, ColorRole::SurfaceContainerHighest},
            {ColorRole::Primary, ColorRole::Surface},
            {ColorRole::Primary, ColorRole::PageBackground},
            {ColorRole::Error, ColorRole::Surface},
            {ColorRole::Error, ColorRole::PageBackground},
            {ColorRole::Error, ColorRole::SurfaceContainerHighest},
            {ColorRole::OnErrorContainer, ColorRole::ErrorContainer},
            {ColorRole::OnPrimary, ColorRole::Primary},
            {ColorRole::OnPrimaryContainer, ColorRole::PrimaryContainer},
        };
        for (bool dark : {false, true}) {
            for (auto [text, surface] : pairs) {
                const QString name = QStringLiteral("%1 %2 on %3").arg(dark ? "dark" : "light", roleName(text), roleName(surface));
                QTest::newRow(qPrintable(name)) << dark << text << surface;
            }
        }
    }

    void textStandsOutFromItsSurface()
    {
        QFETCH(bool, dark);
        QFETCH(ColorRole, text);
        QFETCH(ColorRole, surface);
        const Theme theme = dark ? velmora::app::buildDarkTheme() : velmora::app::buildLightTheme();
        const QColor fg = theme.color(text);
        const QColor bg = theme.color(surface);
        QVERIFY(fg.isValid() && bg.isValid());
        const double ratio = contrastRatio(fg, bg);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on %2: %3").arg(fg.name(), bg.name()).arg(ratio)));
    }

    void textStandsOutFromTheDarkFields()
    {
        // The dark theme fills its fields: what is typed, the hint and the
        // error line right under the field stay readable on that fill.
        const Theme theme = velmora::app::buildDarkTheme();
        QVERIFY(theme.input.fill.isValid());
        for (ColorRole role : {ColorRole::OnSurface, ColorRole::OnSurfaceVariant, ColorRole::Error}) {
            const double ratio = contrastRatio(theme.color(role), theme.input.fill);
            QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(roleName(role)).arg(ratio)));
        }
    }
};

QTEST_GUILESS_MAIN(TestThemeContrast)
#include "tst_theme_contrast.moc"
