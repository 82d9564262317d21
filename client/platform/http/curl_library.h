#pragma once

// Screens never reach this layer: App's own sources compile with
// VELMORA_SCREENS_WITHOUT_HTTP (client/app/CMakeLists.txt), so a screen that includes the
// HTTP layer (platform/http), also through a service header, does not build.
#ifdef VELMORA_SCREENS_WITHOUT_HTTP
#error "A screen includes the HTTP layer (platform/http): go through a service of app/services"
#endif

// libcurl, loaded when the first transfer starts rather than with the
// program: the library and the TLS, LDAP and SSH libraries it brings cost
// some 5 MiB of memory and 40 ms at every launch, also at the many launches
// that fetch nothing before the window is up. Only this layer calls libcurl.

#include <curl/curl.h>

namespace velmora::http {

struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_strerror) multi_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;

    // Loads the library and runs its global set-up, once per process.
    // Throws HttpError (Network) when it cannot be loaded.
    static const CurlLibrary &get();
};

} // namespace velmora::http
