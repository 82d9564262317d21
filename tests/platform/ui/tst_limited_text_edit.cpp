// A plain-text field of at most N characters: what comes in past the limit
// (typed, pasted, composed) is cut from the incoming text, the text already
// there stays as it was, the cursor stays where it was put, and undo goes
// back step by step.

#include "platform/ui/limited_text_edit.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>

using velmora::ui::LimitedTextEdit;

class TestLimitedTextEdit : public QObject {
    Q_OBJECT

    // Puts `text` in the field with the cursor at `cursor`, the selection
    // reaching to `anchor` (the cursor itself when negative).
    static void prepare(LimitedTextEdit &edit, const QString &text, int cursor, int anchor)
    {
        edit.setPlainText(text);
        QTextCursor c = edit.textCursor();
        c.setPosition(anchor < 0 ? cursor : anchor);
        c.setPosition(cursor, QTextCursor::KeepAnchor);
        edit.setTextCursor(c);
    }

private slots:
    void inputStopsAtTheLimit_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<QString>("how");     // "type", "paste", "enter", "compose"
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("cursorAfter");
        // Limit 10 throughout.
        QTest::newRow("typing below the limit") << "abc" << 1 << -1 << "type" << "XY" << "aXYbc" << 3;
        QTest::newRow("typing at the limit: nothing moves") << "0123456789" << 4 << -1 << "type" << "X" << "0123456789" << 4;
        QTest::newRow("typing to the limit in the middle") << "012345678" << 2 << -1 << "type" << "XY" << "01X2345678" << 3;
        QTest::newRow("typing over a selection at the limit") << "0123456789" << 5 << 2 << "type" << "X" << "01X56789" << 3;
        QTest::newRow("enter at the limit") << "0123456789" << 3 << -1 << "enter" << "" << "0123456789" << 3;
        QTest::newRow("enter below the limit") << "012345678" << 3 << -1 << "enter" << "" << "012\n345678" << 4;
        QTest::newRow("paste that fits") << "abc" << 3 << -1 << "paste" << "defg" << "abcdefg" << 7;
        QTest::newRow("paste cut to what fits, at the cursor") << "0123456" << 2 << -1 << "paste" << "ABCDEF" << "01ABC23456" << 5;
        QTest::newRow("paste over a selection") << "0123456789" << 8 << 2 << "paste" << "ABCDEFGH" << "01ABCDEF89" << 8;
        QTest::newRow("paste at the limit: nothing") << "0123456789" << 0 << -1 << "paste" << "AB" << "0123456789" << 0;
        QTest::newRow("CR LF pasted counts one") << "0123456" << 7 << -1 << "paste" << "a\r\nbc" << "0123456a\nb" << 10;
        QTest::newRow("a surrogate pair is not split") << "012345678" << 9 << -1 << "paste" << QStringLiteral("\U0001F600") << "012345678" << 9;
        QTest::newRow("composed text cut to what fits") << "0123456" << 7 << -1 << "compose" << "abcdef" << "0123456abc" << 10;
    }

    void inputStopsAtTheLimit()
    {
        QFETCH(QString, text);
        QFETCH(int, cursor);
        QFETCH(int, anchor);
        QFETCH(QString, how);
        QFETCH(QString, input);
        QFETCH(QString, after);
        QFETCH(int, cursorAfter);
        LimitedTextEdit edit(10);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        prepare(edit, text, cursor, anchor);
        if (how == QLatin1String("type")) {
            QTest::keyClicks(&edit, input);
        } else if (how == QLatin1String("enter")) {
            QTest::keyClick(&edit, Qt::Key_Return);
        } else if (how == QLatin1String("paste")) {
            QApplication::clipboard()->setText(input);
            edit.paste();
        } else {
            QInputMethodEvent event;
            event.setCommitString(input);
            QApplication::sendEvent(&edit, &event);
        }
        QCOMPARE(edit.toPlainText(), after);
        QCOMPARE(edit.textCursor().position(), cursorAfter);
        QVERIFY(edit.length() <= 10);
    }

    // A paste cut at the limit is one step that undo takes back and redo
    // brings again; a key refused at the limit leaves no step.
    void undoKeepsEveryStep()
    {
        LimitedTextEdit edit(6);
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QSignalSpy lengths(&edit, &LimitedTextEdit::lengthChanged);
        edit.setPlainText(QStringLiteral("abcd"));
        edit.moveCursor(QTextCursor::End);
        QApplication::clipboard()->setText(QStringLiteral("XYZ"));
        edit.paste();                                   // "XY" fits
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcdXY"));
        QTest::keyClicks(&edit, QStringLiteral("q"));   // nothing
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcdXY"));
        QCOMPARE(lengths.last().at(0).toInt(), 6);
        QVERIFY(edit.document()->isUndoAvailable());
        edit.undo();
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcd"));
        QCOMPARE(lengths.last().at(0).toInt(), 4);
        edit.redo();
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcdXY"));
    }

    // Text the program sets is taken whole; input is then refused until
    // the text is back under the limit.
    void programTextIsTakenWhole()
    {
        LimitedTextEdit edit(3);
        edit.setPlainText(QStringLiteral("abcdef"));
        QCOMPARE(edit.length(), 6);
        edit.moveCursor(QTextCursor::End);
        QTest::keyClicks(&edit, QStringLiteral("g"));
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcdef"));
        QTest::keyClick(&edit, Qt::Key_Backspace);
        QCOMPARE(edit.toPlainText(), QStringLiteral("abcde"));
    }

    void fitted()
    {
        QCOMPARE(LimitedTextEdit::fitted(QStringLiteral("abc"), 0), QString());
        QCOMPARE(LimitedTextEdit::fitted(QStringLiteral("a\r\nb"), 3), QStringLiteral("a\nb"));
        QCOMPARE(LimitedTextEdit::fitted(QStringLiteral("a\U0001F600b"), 2), QStringLiteral("a"));
        QCOMPARE(LimitedTextEdit::fitted(QStringLiteral("a\U0001F600b"), 3), QStringLiteral("a\U0001F600"));
    }
};

QTEST_MAIN(TestLimitedTextEdit)
#include "tst_limited_text_edit.moc"
