#pragma once

// Outside text and the direction of the text around it. A name that holds a
// right-to-left override reverses what follows it ("Lab3 renhceR" in a joined
// list of names, "invoice\u202Efdp.exe" reading as a PDF): names are isolated
// where they are shown, and this program strips the controls from the names
// it saves.

#include <QChar>
#include <QString>
#include <QStringList>

namespace velmora::bidi {

// U+061C, U+200E/F, U+202A-E and U+2066-9: marks, embeddings, overrides and
// isolates.
bool isBidiControl(QChar c);

// The text without control characters (C0, DEL, C1) and bidirectional
// controls; everything else as it was. Every text from outside (another
// computer, the server) passes here where its record is read, and every name
// of this computer (a picked file, a path, a name typed) where it is shown,
// so that no name shows reordered ("invoice\u202Efdp.exe" as
// "invoiceexe.pdf"). Names take LineBreaks::Removed: a name is one line, so a
// tab or line break in it (line feed, carriage return, vertical tab, form
// feed, next line, line and paragraph separator) becomes one blank, a
// carriage return with its line feed one blank too ("tab\there" shows "tab
// here"). Texts of several lines (a transferred text, a ticket's message, a
// notification's body) take LineBreaks::Kept, which keeps line feeds,
// carriage returns and tabs.
enum class LineBreaks { Removed, Kept };
QString withoutControls(const QString &text, LineBreaks breaks = LineBreaks::Removed);

// The text between a first-strong isolate (U+2068) and its pop (U+2069): its
// own direction, whatever it holds, touches nothing around it. Empty stays
// empty.
QString isolated(const QString &text);

// Each name isolated, joined with separator.
QString joinIsolated(const QStringList &names, const QString &separator);

} // namespace velmora::bidi
