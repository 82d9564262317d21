#pragma once

#include <QString>

namespace velmora::app {

// Sets and clears the crash-report user: the signed-in user's id and e-mail
// on the crash-reporting client's global scope, so that every later event
// carries them. At most one user is set at a time.
class SentryHelper {
public:
    // Replaces the user. An empty `email` means none.
    static void setUser(const QString &id, const QString &email = {});
    static void clearUser();
};

} // namespace velmora::app
