#include "platform/core/bidi_text.h"

namespace velmora::bidi {

bool isBidiControl(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x061C                      // Arabic letter mark
        || u == 0x200E || u == 0x200F       // left-to-right and right-to-left marks
        || (u >= 0x202A && u <= 0x202E)     // embeddings, overrides and their end
        || (u >= 0x2066 && u <= 0x2069);    // isolates and their end
}

namespace {

// Characters that end a line where text is laid out (line feed, the other
// C0 and C1 breaks, the line and paragraph separators) and the tab.
bool breaksLine(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\t' || u == u'\n' || u == 0x0B || u == 0x0C || u == u'\r' || u == 0x85 || u == 0x2028 || u == 0x2029;
}

} // namespace

QString withoutControls(const QString &text, LineBreaks breaks)
{
    QString clean;
    clean.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (breaks == LineBreaks::Removed && breaksLine(c)) {
            // A name stays on one line, its words apart: each break is one
            // blank, a carriage return and line feed together one.
            if (!(c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n'))
                clean.append(u' ');
            continue;
        }
        const bool kept = breaks == LineBreaks::Kept && (c == u'\n' || c == u'\r' || c == u'\t');
        if ((c.category() == QChar::Other_Control && !kept) || isBidiControl(c))
            continue;
        clean.append(c);
    }
    return clean;
}

QString isolated(const QString &text)
{
    if (text.isEmpty())
        return text;
    return QChar(0x2068) + text + QChar(0x2069);
}

QString joinIsolated(const QStringList &names, const QString &separator)
{
    QStringList out;
    out.reserve(names.size());
    for (const QString &name : names)
        out.append(isolated(name));
    return out.join(separator);
}

} // namespace velmora::bidi
