// The centred page column: its width, its place, and word-wrapped text in it
// measured at the width it really gets.

#include "platform/ui/centred_column.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using velmora::ui::centreColumn;

namespace {

struct Page {
    QWidget container;
    QWidget *column = new QWidget(&container);
    QLabel *text = new QLabel(column);
    QLineEdit *field = new QLineEdit(column);

    explicit Page(int maxWidth)
    {
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        text->setWordWrap(true);
        text->setText(QString(40, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("word ")));
        layout->addWidget(text);
        field->setMinimumHeight(44);
        layout->addWidget(field);
        centreColumn(&container, column, maxWidth)->setContentsMargins(0, 0, 0, 0);
    }

    void show(QSize size)
    {
        container.resize(size);
        container.show();
        QVERIFY(QTest::qWaitForWindowExposed(&container));
        container.layout()->activate();
    }
};

} // namespace

class TestCentredColumn : public QObject {
    Q_OBJECT

private slots:
    void widthPlaceAndHeight_data()
    {
        QTest::addColumn<int>("maxWidth");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("expectedWidth");
        QTest::newRow("room to spare") << 300 << QSize(1000, 800) << 300;
        QTest::newRow("narrower than the maximum") << 600 << QSize(400, 800) << 400;
    }

    void widthPlaceAndHeight()
    {
        QFETCH(int, maxWidth);
        QFETCH(QSize, size);
        QFETCH(int, expectedWidth);
        Page page(maxWidth);
        page.show(size);

        // As wide as the room allows up to the maximum, centred across it.
        QCOMPARE(page.column->width(), expectedWidth);
        QVERIFY(qAbs(page.column->x() - (size.width() - expectedWidth) / 2) <= 1);
        // The wrapped text has the height it needs at the width it got, and
        // the field below keeps its full height inside the column.
        QVERIFY(page.text->height() >= page.text->heightForWidth(page.text->width()));
        QCOMPARE(page.field->height(), 44);
        QVERIFY(page.field->geometry().bottom() < page.column->height());
        // Centred vertically between the stretches.
        QVERIFY(qAbs(page.column->y() - (size.height() - page.column->height()) / 2) <= 1);
    }
};

QTEST_MAIN(TestCentredColumn)
#include "tst_centred_column.moc"
