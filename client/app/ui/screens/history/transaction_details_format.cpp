// How the details dialog writes dates and tells texts from file names.

#include "app/ui/screens/history/transaction_details_dialog.h"

#include <QRegularExpression>

#include <algorithm>

namespace velmora::app {

// Always writes "Mon DD, YYYY HH:MM" in 24-hour time with English month abbreviations; for
// example, day 5 of month 3 at 14:07 reads "Mar 05, <year> 14:07".
QString TransactionDetailsDialogState::formatDate(const QDateTime &when)
{
    // The clamp keeps a month outside 1 to 12, such as the 0 of an invalid date, from indexing
    // past the table; it then reads "Jan".
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate d = when.date();
    const QTime tm = when.time();
    return QStringLiteral("%1 %2, %3 %4:%5")
        .arg(QLatin1String(months[std::clamp(d.month(), 1, 12) - 1]))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.year())
        .arg(tm.hour(), 2, 10, QLatin1Char('0'))
        .arg(tm.minute(), 2, 10, QLatin1Char('0'));
}

bool TransactionDetailsDialogState::isImageFile(const QString &name)
{
    static const QStringList endings = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg"};
    const QString lower = name.toLower();
    return std::any_of(endings.begin(), endings.end(), [&](const QString &e) { return lower.endsWith(e); });
}

// The checks run in order: an image name or a short extension means a file; then under five
// characters or no dot means text; then a web address is not text; otherwise only a space makes it
// text. "v1.2 is out" is text, "a.b/c" is not.
bool TransactionDetailsDialogState::isTextContent(const QString &text)
{
    if (isImageFile(text))
        return false;
    static const QRegularExpression extension(QStringLiteral("\\.[A-Za-z0-9]{1,6}$"));
    if (extension.match(text).hasMatch())
        return false;
    if (text.size() < 5)
        return true;
    if (!text.contains(QLatin1Char('.')))
        return true;
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        return false;
    return text.contains(QLatin1Char(' '));
}

} // namespace velmora::app
