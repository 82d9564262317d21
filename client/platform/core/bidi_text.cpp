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

QString withoutControls(const QString &text, LineBreaks breaks)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const bool lineBreak = c == u'\n' || c == u'\r' || c == u'\t';
        if ((c.category() == QChar::Other_Control && !(lineBreak && breaks == LineBreaks::Kept)) || isBidiControl(c))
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
