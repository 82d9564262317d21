/*
 * Checks how the Style singleton turns a Theme into how widgets look. Style::paletteFor maps
 * colour roles to QPalette entries, Style::styleSheetFor writes the input style into a style
 * sheet, and Style::instance().apply pushes a theme to live widgets and emits themeChanged. Each
 * test builds a theme with sampleTheme, then either reads the returned palette or sheet, or
 * applies the theme, shows a window and reads back fonts, palettes or grabbed pixels. The
 * singleton's theme carries over between tests, so each test applies its own theme before building
 * widgets.
 */
#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

using namespace velmora::ui;

namespace {

// Every colour role first gets its own value, so roles not pinned below still differ: role i
// becomes (10i, 3i, 255 - 5i), e.g. role 2 is (20, 6, 245). The roles and text styles the tests
// compare against are then set explicitly. onSurface and variant are parameters so that a later
// theme is visibly different.
Theme sampleTheme(const QString &name, QColor onSurface, QColor variant)
{
    Theme t;
    t.name = name;
    for (int i = 0; i < int(ColorRole::Count); ++i)
        t.colors[i] = QColor::fromRgb(10 * i, 3 * i, 255 - 5 * i);
    t.setColor(ColorRole::OnSurface, onSurface);
    t.setColor(ColorRole::OnSurfaceVariant, variant);
    t.setColor(ColorRole::Primary, QColor(0xFF2E5DD5));
    t.setColor(ColorRole::PageBackground, QColor(0xFFF8FAFC));
    t.textStyle(TextRole::HeadlineSmall) = TextStyle{16, QFont::DemiBold, ColorRole::OnSurface};
    t.textStyle(TextRole::BodySmall) = TextStyle{12, QFont::Normal, ColorRole::OnSurfaceVariant};
    t.textStyle(TextRole::DisplayLarge) = TextStyle{32, QFont::Bold, ColorRole::OnSurface};
    // The fields in the order the sheet test reads them: fill #334155, corner radius 12, a 1 px
    // edge in #475569, a 2 px edge in #5B8FFF.
    t.input = InputStyle{QColor(0xFF334155), 12, 1, QColor(0xFF475569), 2, QColor(0xFF5B8FFF)};
    return t;
}

} // namespace

class TestStyle : public QObject {
    Q_OBJECT
private slots:
    // paletteFor is called without applying anything. Window comes from PageBackground, Highlight
    // from Primary, WindowText from OnSurface, PlaceholderText from OnSurfaceVariant, and Base
    // from the input fill.
    void paletteCarriesTheRoles()
    {
        const Theme t = sampleTheme("a", QColor(0xFF1A1A1A), QColor(0xFF6B7280));
        const QPalette p = Style::paletteFor(t);
        QCOMPARE(p.color(QPalette::Window), QColor(0xFFF8FAFC));
        QCOMPARE(p.color(QPalette::Highlight), QColor(0xFF2E5DD5));
        QCOMPARE(p.color(QPalette::WindowText), QColor(0xFF1A1A1A));
        QCOMPARE(p.color(QPalette::PlaceholderText), QColor(0xFF6B7280));
        QCOMPARE(p.color(QPalette::Base), QColor(0xFF334155)); // the input fill
    }

    void textRoleSetsSizeWeightAndColour()
    {
        // The theme must be applied before the labels are built, because their fonts and colours
        // come from the current theme's text styles.
        Style::instance().apply(sampleTheme("b", QColor(0xFF1A1A1A), QColor(0xFF6B7280)));
        QWidget window;
        auto *title = new PlainLabel("Title", TextRole::DisplayLarge, &window);
        auto *small = new PlainLabel("small", TextRole::BodySmall, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // DisplayLarge is 32 px Bold in OnSurface, and BodySmall is 12 px in OnSurfaceVariant, as
        // sampleTheme sets them.
        QCOMPARE(title->font().pixelSize(), 32);
        QCOMPARE(title->font().weight(), QFont::Bold);
        QCOMPARE(small->font().pixelSize(), 12);
        QCOMPARE(small->palette().color(QPalette::WindowText), QColor(0xFF6B7280));
        QCOMPARE(title->palette().color(QPalette::WindowText), QColor(0xFF1A1A1A));

        // Changing the role later re-styles the widget.
        Style::setTextRole(small, TextRole::HeadlineSmall);
        // HeadlineSmall in sampleTheme is 16 px DemiBold.
        QCOMPARE(small->font().pixelSize(), 16);
        QCOMPARE(small->font().weight(), QFont::DemiBold);
    }

    void applyingAnotherThemeRestylesLiveWidgets()
    {
        Style::instance().apply(sampleTheme("c", QColor(0xFF111111), QColor(0xFF222222)));
        QWidget window;
        auto *label = new PlainLabel("x", TextRole::BodySmall, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // BodySmall takes OnSurfaceVariant, which is 0xFF222222 in theme "c".
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0xFF222222));
        // The spy is created after the first apply, so only later emissions are counted.
        QSignalSpy changed(&Style::instance(), &Style::themeChanged);
        Style::instance().apply(sampleTheme("d", QColor(0xFFEEEEEE), QColor(0xFFA0AEC0)));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(Style::instance().theme().name, QStringLiteral("d"));
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0xFFA0AEC0));
        // The same theme again changes nothing.
        Style::instance().apply(sampleTheme("d", QColor(0xFFEEEEEE), QColor(0xFFA0AEC0)));
        // An equal theme (same name and colours) is expected to emit nothing, so the count stays
        // at 1.
        QCOMPARE(changed.count(), 1);
    }

    void colorAndSurfaceRoles()
    {
        Theme t = sampleTheme("e", QColor(0xFF1A1A1A), QColor(0xFF6B7280));
        t.setColor(ColorRole::Error, QColor(0xFFB00020));
        Style::instance().apply(t);
        QWidget window;
        // The label is built without a text role; only its colour role is set below.
        auto *error = new PlainLabel("failed", &window);
        Style::setColorRole(error, ColorRole::Error);
        auto *page = new QWidget(&window);
        Style::setSurfaceRole(page, ColorRole::PageBackground);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(error->palette().color(QPalette::WindowText), QColor(0xFFB00020));
        // setSurfaceRole must turn on WA_StyledBackground and put the role's colour in the Window
        // entry of the palette.
        QVERIFY(page->testAttribute(Qt::WA_StyledBackground));
        QCOMPARE(page->palette().color(QPalette::Window), QColor(0xFFF8FAFC));
    }

    void inputStyleInTheSheet()
    {
        // styleSheetFor needs no applied theme; colours appear as lower-case hex, the same form
        // cssColor produces.
        const QString sheet = Style::styleSheetFor(sampleTheme("f", Qt::black, Qt::gray));
        QVERIFY(sheet.contains("border: 2px solid #5b8fff"));
        QVERIFY(sheet.contains("border: 1px solid #475569"));
        QVERIFY(sheet.contains("border-radius: 12px"));
        QVERIFY(sheet.contains("background-color: #334155"));
    }

    // A check box in the theme: its square has the fields' edge; ticked, it
    // is filled with the primary colour. Without a mark in the theme the
    // platform draws it.
    void checkBoxDrawnInTheTheme()
    {
        QTemporaryDir dir;
        const QString mark = dir.filePath("mark.svg");
        QFile file(mark);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><path d='M5 12l4 4 10-10' stroke='#fff' fill='none'/></svg>");
        file.close();
        Theme theme = sampleTheme("check", Qt::black, Qt::gray);
        // With no checkMark set, the sheet has no indicator rule at all, so the platform draws the
        // box.
        QCOMPARE(Style::styleSheetFor(theme).contains("QCheckBox::indicator"), false);
        theme.input.checkMark = mark;
        Style::instance().apply(theme);

        QWidget window;
        // A white background means the counted colours can only come from the box itself.
        window.setStyleSheet("background: white;");
        auto *box = new QCheckBox(&window);
        // Neither focused nor under the pointer: either shows the primary
        // edge.
        box->setFocusPolicy(Qt::NoFocus);
        box->setGeometry(60, 60, 40, 40);
        // The pointer is parked at (5, 5), outside the box at 60..100, so no hover state applies.
        QCursor::setPos(window.mapToGlobal(QPoint(5, 5)));
        window.resize(120, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Counts pixels whose RGB matches exactly; rgb() drops alpha from the comparison.
        const auto count = [box](const QColor &c) {
            const QImage image = box->grab().toImage();
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    n += image.pixelColor(x, y).rgb() == c.rgb() ? 1 : 0;
            return n;
        };
        // The unchecked square's edge uses the input style's 1 px edge colour, and at least 40
        // pixels of it must be drawn.
        QVERIFY2(count(QColor(0xFF475569)) >= 40, "no edge in the fields' colour");
        QCOMPARE(count(QColor(0xFF2E5DD5)), 0);
        box->setChecked(true);
        // Once checked, the square is filled with Primary, so at least 100 pixels of that colour
        // must appear.
        QVERIFY2(count(QColor(0xFF2E5DD5)) >= 100, "not filled with the primary colour");
        // Applies a theme without the mark, because the singleton keeps the theme for the tests
        // that follow.
        Style::instance().apply(sampleTheme("after", Qt::black, Qt::gray));
    }

    void cssColours()
    {
        // Opaque colours become lower-case #rrggbb, translucent ones become rgba with alpha on
        // 0..255, and an invalid QColor becomes transparent.
        QCOMPARE(Style::cssColor(QColor(0xFF2E5DD5)), QStringLiteral("#2e5dd5"));
        QCOMPARE(Style::cssColor(QColor(10, 20, 30, 128)), QStringLiteral("rgba(10, 20, 30, 128)"));
        QCOMPARE(Style::cssColor(QColor()), QStringLiteral("transparent"));
    }

    void plainLabelDoesNotInterpretMarkup()
    {
        PlainLabel label("<i>x</i>");
        // With PlainText the tags are shown literally instead of being rendered as italics.
        QCOMPARE(label.textFormat(), Qt::PlainText);
        QCOMPARE(label.text(), QStringLiteral("<i>x</i>"));
    }
};

QTEST_MAIN(TestStyle)
#include "tst_style.moc"
