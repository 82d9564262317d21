#pragma once

// Comparing a view switched to another theme and language with the same view
// built afresh in them: what each shows (texts of every widget inside, and
// the drawn pixels, which hold painted texts and every colour).
//
//   applyLook(false, "en");  build A ... applyLook(true, "de");
//   build B in the same state ... QVERIFY2(sameLook(A, B, &why), qPrintable(why));
//
// Needs the App library (the two themes) and Qt Widgets.

#include "app/ui/app_theme.h"
#include "platform/l10n/localization.h"
#include "platform/ui/style.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace velmora::test_support {

// The theme (light or dark) and the language ("en", "de", ...) of the
// process, as the application view sets them.
inline void applyLook(bool dark, const QString &language)
{
    ui::Style::instance().apply(dark ? app::buildDarkTheme() : app::buildLightTheme());
    if (l10n::Localization::instance().locale() != language)
        l10n::Localization::instance().setLocale(language);
}

// The same from "<theme> <language>": "light en", "dark de".
inline void applyLook(const QString &named)
{
    applyLook(named.startsWith(QLatin1String("dark")), named.section(QLatin1Char(' '), 1));
}

// "<path of object names> <class>: <what it shows>" for every visible widget
// under root that shows a text: labels, buttons, field hints and typed text,
// combo box entries, tool tips.
inline QStringList shownTexts(const QWidget *root)
{
    QStringList out;
    const auto path = [root](const QWidget *w) {
        QStringList names;
        for (const QWidget *p = w; p && p != root; p = p->parentWidget())
            names.prepend(p->objectName().isEmpty() ? QString::fromLatin1(p->metaObject()->className()) : p->objectName());
        return names.join(QLatin1Char('/'));
    };
    for (const QWidget *w : root->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(root))
            continue;
        QStringList parts;
        if (auto *label = qobject_cast<const QLabel *>(w))
            parts << label->text();
        else if (auto *button = qobject_cast<const QAbstractButton *>(w))
            parts << button->text();
        else if (auto *line = qobject_cast<const QLineEdit *>(w))
            parts << line->text() << line->placeholderText();
        else if (auto *plain = qobject_cast<const QPlainTextEdit *>(w))
            parts << plain->toPlainText() << plain->placeholderText();
        else if (auto *rich = qobject_cast<const QTextEdit *>(w))
            parts << rich->toPlainText() << rich->placeholderText();
        if (auto *combo = qobject_cast<const QComboBox *>(w))
            for (int i = 0; i < combo->count(); ++i)
                parts << combo->itemText(i);
        if (!w->toolTip().isEmpty())
            parts << QStringLiteral("tip=") + w->toolTip();
        if (!w->isEnabled())
            parts << QStringLiteral("disabled");
        if (!w->styleSheet().isEmpty())
            parts << QStringLiteral("css=") + w->styleSheet();
        parts.removeAll(QString());
        if (!parts.isEmpty())
            out << path(w) + QLatin1Char(' ') + QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(": ") + parts.join(QStringLiteral(" | "));
    }
    out.sort();
    return out;
}

// Whether two images are the same pixel for pixel; `why` names the first
// difference.
inline bool samePixels(const QImage &a, const QImage &b, QString *why)
{
    if (a.size() != b.size()) {
        *why = QStringLiteral("sizes differ: %1x%2 and %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
        return false;
    }
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    QPoint first(-1, -1);
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            if (p[col] != q[col]) {
                if (!differing)
                    first = QPoint(col, row);
                ++differing;
            }
    }
    if (!differing)
        return true;
    *why = QStringLiteral("%1 pixels differ, the first at (%2, %3): #%4 and #%5")
               .arg(differing).arg(first.x()).arg(first.y())
               .arg(x.pixel(first), 8, 16, QLatin1Char('0')).arg(y.pixel(first), 8, 16, QLatin1Char('0'));
    return false;
}

// What a switched view shows that the same view built afresh does not: the
// lines of texts only one of them shows, else the first differing pixel;
// empty when they are the same.
inline QString lookDifference(const QStringList &switchedTexts, const QImage &switchedImage, const QStringList &builtTexts,
                              const QImage &builtImage)
{
    if (switchedTexts != builtTexts) {
        QStringList onlySwitched, onlyBuilt;
        for (const QString &line : switchedTexts)
            if (!builtTexts.contains(line))
                onlySwitched << line;
        for (const QString &line : builtTexts)
            if (!switchedTexts.contains(line))
                onlyBuilt << line;
        return QStringLiteral("texts differ\n  switched only:\n    %1\n  built only:\n    %2")
            .arg(onlySwitched.join(QStringLiteral("\n    ")), onlyBuilt.join(QStringLiteral("\n    ")));
    }
    QString pixels;
    if (!samePixels(switchedImage, builtImage, &pixels))
        return QStringLiteral("pictures differ: ") + pixels;
    return {};
}

// Whether `switched` and `fresh` show the same texts and the same pixels;
// `why` tells the first difference.
inline bool sameLook(QWidget *switched, QWidget *fresh, QString *why)
{
    QCoreApplication::processEvents();
    const QImage switchedImage = switched->grab().toImage();
    const QImage freshImage = fresh->grab().toImage();
    *why = lookDifference(shownTexts(switched), switchedImage, shownTexts(fresh), freshImage);
    // VELMORA_LOOK_PICTURES=<folder> keeps the two pictures of a difference.
    if (!why->isEmpty() && qEnvironmentVariableIsSet("VELMORA_LOOK_PICTURES")) {
        static int n = 0;
        const QString stem = qEnvironmentVariable("VELMORA_LOOK_PICTURES") + QStringLiteral("/look-%1-").arg(++n);
        switchedImage.save(stem + QStringLiteral("switched.png"));
        freshImage.save(stem + QStringLiteral("built.png"));
    }
    return why->isEmpty();
}

} // namespace velmora::test_support
