// The form field: its error line comes only when the form is checked, goes
// as soon as an edit puts the text right, and keeps its room either way.

#include "platform/ui/form_field.h"
#include "platform/ui/plain_label.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

using velmora::ui::FormField;

namespace {

std::optional<QString> needsAt(const QString &text)
{
    return text.contains(QLatin1Char('@')) ? std::nullopt : std::optional<QString>(QStringLiteral("Needs an @"));
}

} // namespace

class TestFormField : public QObject {
    Q_OBJECT
private slots:
    void errorGoesWhenTheCauseIsGone()
    {
        QWidget host;
        auto *column = new QVBoxLayout(&host);
        FormField field(QStringLiteral("E-mail"), QStringLiteral("you@example.com"));
        column->addWidget(&field);
        auto *below = new QWidget(&host);
        below->setFixedHeight(20);
        column->addWidget(below);
        column->addStretch();
        field.setRule(needsAt);
        host.resize(300, 300);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const int belowTop = below->y();

        // Typing alone raises nothing.
        QTest::keyClicks(field.edit(), "ada");
        QCOMPARE(field.errorText(), QString());
        QVERIFY(!field.validate());
        QCOMPARE(field.errorText(), QStringLiteral("Needs an @"));
        QCoreApplication::processEvents();
        QCOMPARE(below->y(), belowTop);   // its room was kept

        // Still wrong after an edit: the message stays.
        QTest::keyClicks(field.edit(), "x");
        QCOMPARE(field.errorText(), QStringLiteral("Needs an @"));
        // Put right: the message goes without a new check of the form.
        QTest::keyClicks(field.edit(), "@example.com");
        QCOMPARE(field.errorText(), QString());
        QCoreApplication::processEvents();
        QCOMPARE(below->y(), belowTop);

        // Made wrong again by typing: nothing until the next check.
        field.edit()->clear();
        QCOMPARE(field.errorText(), QString());
    }

    void messageWithoutARuleGoesOnTheNextEdit()
    {
        // A message from elsewhere (the server's answer) is about the text
        // as it was; a change of the text ends it.
        FormField field(QStringLiteral("E-mail"), QString());
        field.setError(QStringLiteral("Already registered"));
        QCOMPARE(field.errorText(), QStringLiteral("Already registered"));
        field.setText(QStringLiteral("other@example.com"));
        QCOMPARE(field.errorText(), QString());
    }
};

QTEST_MAIN(TestFormField)
#include "tst_form_field.moc"
