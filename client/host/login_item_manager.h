#pragma once

#include "host_output.h"

#include <QString>

namespace velmora::host {

// Launch at login. The whole state is the presence of one file: on Linux the
// XDG autostart entry $XDG_CONFIG_HOME/autostart/com.velmora.app.desktop, on
// macOS the per-user launch agent ~/Library/LaunchAgents/com.velmora.app.plist.
// Both start the program with "--minimized". A change takes effect at the next
// login; nothing here talks to a session manager.
class LoginItemManager {
public:
    // The process instance, created on first use by whichever call comes
    // first; it lives until the process ends.
    static LoginItemManager &shared();

    // `programPath` is what the file starts (the running program by default);
    // `print` receives the "[LoginItemManager] " lines (standard output by
    // default).
    explicit LoginItemManager(QString programPath = {}, LinePrinter print = stdoutPrinter());

    // Writes the file atomically (a complete new file replaces any earlier one
    // in one step) with mode 0644. True when written and its mode set.
    bool enable();
    // True when the file was removed or did not exist.
    bool disable();
    // True exactly when a file exists at the path; its content is not read.
    bool isEnabled();

    // Computed anew at every use from the current environment.
    QString launchAgentPath() const;
    const QString &programPath() const { return m_programPath; }

private:
    QByteArray fileContent() const;
    void print(const QString &text) const;

    QString m_programPath;
    LinePrinter m_print;
};

} // namespace velmora::host
