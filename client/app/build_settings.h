#pragma once

#include <QString>

namespace velmora {

// Settings of the build: the backend project URL, the backend's anonymous
// client key and the crash-report DSN. Each comes from the CMake cache variable
// of the same name (VELMORA_BACKEND_URL, VELMORA_ANON_KEY, VELMORA_SENTRY_DSN)
// and is overridden at run time by the environment variable of that name when
// it is set (even to an empty value, which e.g. turns crash reporting off).
class BuildSettings {
public:
    static QString backendUrl();
    static QString anonKey();
    static QString sentryDsn();
    // The product web site (VELMORA_SITE_URL), without a trailing "/".
    static QString siteUrl();

    // The program's version (VELMORA_VERSION, never from the environment).
    static QString version();

    // The value of one setting by its variable name; an unknown name answers an
    // empty text.
    static QString value(const char *name);

    // What the build itself holds, without the environment.
    static QString builtInValue(const char *name);
};

} // namespace velmora
