#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmora::host {

// The texts of the launch-at-login files. Pure text: no file is touched here.

// The per-user launch agent of macOS (an XML property list, UTF-8, without a
// line feed after the closing root tag) that runs
// `open -a <bundlePath> --args --minimized` at login.
QByteArray launchAgentPropertyList(const QString &bundlePath);

// The XDG autostart entry of Linux desktops that runs
// `<programPath> --minimized` at login.
QByteArray autostartDesktopEntry(const QString &programPath);

// Text with the five characters that XML reserves written as entity
// references.
QString xmlEscaped(const QString &text);

// One argument of a desktop entry's Exec key, quoted by the rules of the
// desktop-entry specification: enclosed in double quotes, with '"', '`', '$'
// and '\' escaped by a backslash inside them, and '%' doubled (field codes).
// The result still needs the escaping of string values (exec line below).
QString desktopEntryQuotedArgument(const QString &argument);

// An Exec value as it is written into the file: the quoted program path, then
// the plain arguments (which need no quoting, e.g. "--minimized"), joined by
// blanks, then escaped as a string value ('\' -> "\\", line feed -> "\n",
// tab -> "\t", carriage return -> "\r").
QString desktopEntryExecValue(const QString &programPath, const QStringList &plainArguments);

} // namespace velmora::host
