// A weight the code gives a widget is the weight drawn, also where a text
// role or a button variant names one of its own: the application stylesheet
// decides the font of the widgets it styles, so a weight set with setFont was
// dropped (a selected row's label drawn in the role's normal weight, a card
// title in medium). The tests read the drawn pixels: the widget's text has
// the ink of the same text painted in the asked weight, not of the role's.

#include "platform/ui/plain_label.h"
#include "platform/ui/style.h"

#include "velmora_test/drawn_weight.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

#include <cmath>
#include <memory>
#include <optional>

using namespace velmora::ui;

namespace {

Theme weightTheme()
{
    Theme t;
    t.name = QStringLiteral("weights");
    for (int i = 0; i < int(ColorRole::Count); ++i)
        t.colors[i] = Qt::white;
    t.setColor(ColorRole::OnSurface, Qt::black);
    t.setColor(ColorRole::Primary, Qt::black);
    t.setColor(ColorRole::Outline, Qt::white);
    t.textStyle(TextRole::BodyLarge) = TextStyle{16, QFont::Normal, ColorRole::OnSurface};
    t.textStyle(TextRole::TitleMedium) = TextStyle{16, QFont::Medium, ColorRole::OnSurface};
    t.textStyle(TextRole::DisplaySmall) = TextStyle{16, QFont::Bold, ColorRole::OnSurface};
    return t;
}

const QString kText = QStringLiteral("Selected theme Wg");

// The widget as drawn in a shown window, on the window's white.
QImage drawnWidget(QWidget *widget)
{
    QWidget window;
    window.resize(420, 80);
    widget->setParent(&window);
    widget->setGeometry(0, 0, 420, 60);
    widget->show();
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return {};
    // With the window's background beneath (a flat button draws none).
    const QImage drawn = window.grab(widget->geometry()).toImage();
    widget->setParent(nullptr);
    return drawn;
}

bool drawnIn(QWidget *widget, QFont::Weight weight, QString *why)
{
    const QImage drawn = drawnWidget(widget);
    if (drawn.isNull()) {
        *why = QStringLiteral("not shown");
        return false;
    }
    return velmora::test_support::drawnInWeight(drawn, Qt::black, kText, widget->font(), weight, why);
}

enum class Kind { Label, OutlinedButton };

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestTextWeight : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        Style::instance().apply(weightTheme());
        // The fonts here draw bold apart from normal (else nothing below
        // could tell the weights apart).
        using velmora::test_support::textCoverage;
        QFont font = QApplication::font();
        font.setPixelSize(16);
        QVERIFY(std::abs(textCoverage(kText, font, QFont::Bold) - textCoverage(kText, font, QFont::Normal))
                > 0.1 * textCoverage(kText, font, QFont::Normal));
    }

    void aWeightOfItsOwnIsDrawn_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("weight");
        QTest::addColumn<int>("drawn");
        QTest::newRow("bold over a normal role") << Kind::Label << int(TextRole::BodyLarge) << int(QFont::Bold) << int(QFont::Bold);
        QTest::newRow("demi-bold over a medium role") << Kind::Label << int(TextRole::TitleMedium) << int(QFont::DemiBold)
                                                      << int(QFont::DemiBold);
        QTest::newRow("normal over a bold role") << Kind::Label << int(TextRole::DisplaySmall) << int(QFont::Normal) << int(QFont::Normal);
        QTest::newRow("the role's own without one") << Kind::Label << int(TextRole::DisplaySmall) << -1 << int(QFont::Bold);
        QTest::newRow("bold over a button variant") << Kind::OutlinedButton << int(TextRole::BodyLarge) << int(QFont::Bold) << int(QFont::Bold);
    }

    void aWeightOfItsOwnIsDrawn()
    {
        QFETCH(Kind, kind);
        QFETCH(int, role);
        QFETCH(int, weight);
        QFETCH(int, drawn);
        std::unique_ptr<QWidget> widget;
        if (kind == Kind::Label) {
            widget = std::make_unique<PlainLabel>(kText, TextRole(role));
        } else {
            auto button = std::make_unique<QPushButton>(kText);
            Style::setButtonVariant(button.get(), ButtonVariant::Outlined);
            button->setStyleSheet(QStringLiteral("font-size: 16px; text-align: left; padding: 0 4px; border: none;"));
            widget = std::move(button);
        }
        if (weight >= 0)
            Style::setTextWeight(widget.get(), QFont::Weight(weight));
        QString why;
        QVERIFY2(drawnIn(widget.get(), QFont::Weight(drawn), &why), qPrintable(why));
    }

    // The weight stays through a change of role and of theme, and goes with
    // std::nullopt.
    void theWeightFollowsRoleAndTheme()
    {
        PlainLabel label(kText, TextRole::BodyLarge);
        Style::setTextWeight(&label, QFont::Bold);
        QString why;
        Style::setTextRole(&label, TextRole::TitleMedium);
        QVERIFY2(drawnIn(&label, QFont::Bold, &why), qPrintable(why));
        Theme other = weightTheme();
        other.name = QStringLiteral("weights again");
        other.textStyle(TextRole::TitleMedium).size = 17;
        Style::instance().apply(other);
        Style::instance().apply(weightTheme());
        QVERIFY2(drawnIn(&label, QFont::Bold, &why), qPrintable(why));
        Style::setTextWeight(&label, std::nullopt);
        QVERIFY2(drawnIn(&label, QFont::Normal, &why), qPrintable(why));
        Style::setTextRole(&label, TextRole::BodyLarge, QFont::Bold);
        QVERIFY2(drawnIn(&label, QFont::Bold, &why), qPrintable(why));
    }
};

QTEST_MAIN(TestTextWeight)
#include "tst_text_weight.moc"
