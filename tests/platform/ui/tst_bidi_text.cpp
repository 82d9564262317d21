// The one helper every shown name passes (platform/core/bidi_text.h): a name
// loses its direction and control characters and stays on one line, its words
// apart; a text of several lines keeps its breaks.

#include "platform/core/bidi_text.h"

#include <QtTest>

using velmora::bidi::LineBreaks;
using velmora::bidi::withoutControls;

// Checks withoutControls on names in both line-break modes and on a text of several lines in Kept
// mode.
class TestBidiText : public QObject {
    Q_OBJECT
private slots:
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // Builds a one-character string from a UTF-16 code unit, so invisible characters can be
        // placed exactly.
        const auto u = [](char16_t c) { return QString(QChar(c)); };
        QTest::newRow("ordinary") << QStringLiteral("Report 2024 (final).pdf") << QStringLiteral("Report 2024 (final).pdf");
        QTest::newRow("right-to-left script") << QStringLiteral("تقرير سنوي.pdf") << QStringLiteral("تقرير سنوي.pdf");
        // U+202E is removed, and the letters after it stay in the order they are stored.
        QTest::newRow("right-to-left override") << QStringLiteral("invoice") + u(0x202E) + QStringLiteral("fdp.exe")
                                                << QStringLiteral("invoicefdp.exe");
        QTest::newRow("left-to-right override") << u(0x202D) + QStringLiteral("abc") + u(0x202C) << QStringLiteral("abc");
        // U+202A and U+202B open embeddings and U+202C closes them; all three are dropped and the
        // letters join.
        QTest::newRow("embeddings and their end") << QStringLiteral("a") + u(0x202A) + QStringLiteral("b") + u(0x202B) + QStringLiteral("c")
                                                         + u(0x202C) + QStringLiteral("d")
                                                  << QStringLiteral("abcd");
        // The isolates U+2066, U+2067 and U+2068 and their closing U+2069 are removed in every
        // place they occur.
        QTest::newRow("isolates and their end") << u(0x2066) + QStringLiteral("a") + u(0x2069) + u(0x2067) + QStringLiteral("b") + u(0x2069)
                                                       + u(0x2068) + QStringLiteral("c") + u(0x2069)
                                                << QStringLiteral("abc");
        // The marks U+200E, U+200F and U+061C vanish without a trace, while the ordinary space
        // stays.
        QTest::newRow("zero-width direction marks") << u(0x200E) + QStringLiteral("Lab") + u(0x200F) + QStringLiteral(" PC") + u(0x061C)
                                                    << QStringLiteral("Lab PC");
        // Joiners shape what they stand in (an emoji sequence, a Persian
        // word) and turn nothing around: kept.
        QTest::newRow("zero-width joiners kept") << QStringLiteral("👩") + u(0x200D) + QStringLiteral("💻 می") + u(0x200C) + QStringLiteral("خواهم")
                                                 << QStringLiteral("👩") + u(0x200D) + QStringLiteral("💻 می") + u(0x200C) + QStringLiteral("خواهم");
        QTest::newRow("tab") << QStringLiteral("tab\there") << QStringLiteral("tab here");
        QTest::newRow("line feed") << QStringLiteral("two\nlines.txt") << QStringLiteral("two lines.txt");
        QTest::newRow("carriage return") << QStringLiteral("a\rb") << QStringLiteral("a b");
        // A CR LF pair counts as one break and gives one space, while "\n\n" in the next row gives
        // two.
        QTest::newRow("carriage return and line feed") << QStringLiteral("a\r\nb") << QStringLiteral("a b");
        QTest::newRow("two breaks") << QStringLiteral("a\n\nb") << QStringLiteral("a  b");
        // U+2028, U+2029, U+0085, vertical tab and form feed each become one space, like a line
        // feed.
        QTest::newRow("other line breaks") << QStringLiteral("a") + u(0x2028) + QStringLiteral("b") + u(0x2029) + QStringLiteral("c") + u(0x85)
                                                  + QStringLiteral("d\ve\ff")
                                           << QStringLiteral("a b c d e f");
        // BEL, NUL, DEL and the C1 control U+009B are removed without leaving a space.
        QTest::newRow("other controls") << QStringLiteral("a") + u(0x0007) + u(0x0000) + u(0x007F) + u(0x009B) + QStringLiteral("b")
                                        << QStringLiteral("ab");
        // The override and the isolate disappear, the tab becomes a space and CR LF becomes one
        // trailing space, which is not trimmed.
        QTest::newRow("everything at once") << u(0x202E) + QStringLiteral("gpj.\t") + u(0x2066) + QStringLiteral("exe\r\n")
                                            << QStringLiteral("gpj. exe ");
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // Calling without a mode must give the same result as LineBreaks::Removed.
        QCOMPARE(withoutControls(name), shown);
        QCOMPARE(withoutControls(name, LineBreaks::Removed), shown);
        // What is shown is shown again as it is.
        QCOMPARE(withoutControls(shown), shown);
    }

    // A text of several lines keeps its line feeds, carriage returns and
    // tabs; its direction and other controls go.
    void textsKeepTheirLines()
    {
        const QString text = QStringLiteral("see ") + QChar(0x202E) + QStringLiteral("fdp.exe\r\nline two\tend") + QChar(0x0007)
                             + QChar(0x2067) + QStringLiteral("\nlast");
        // Kept mode preserves CR LF, tab and LF, but still drops U+202E, BEL and U+2067.
        QCOMPARE(withoutControls(text, LineBreaks::Kept), QStringLiteral("see fdp.exe\r\nline two\tend\nlast"));
    }
};

// The helper works on strings only, so no GUI application is created.
QTEST_GUILESS_MAIN(TestBidiText)
#include "tst_bidi_text.moc"
