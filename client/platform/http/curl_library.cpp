/*
 * Loads libcurl at run time with dlopen and fills a CurlLibrary with typed pointers to the entry
 * points this layer calls. It also runs the library's global set-up, all once per process. Any
 * failure is kept as text, which get turns into an HttpError on every call.
 */
#include "platform/http/curl_library.h"

#include "platform/http/http_client.h"

#include <QString>

#include <dlfcn.h>

#include <mutex>

namespace velmora::http {

namespace {

// An empty failure means every entry point resolved and the global set-up succeeded.
struct Loaded {
    CurlLibrary library{};
    QString failure;
};

// Casts the dlsym result to the slot's function-pointer type; false when the symbol is absent.
template <typename F>
bool resolve(void *handle, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(::dlsym(handle, name));
    return slot != nullptr;
}

Loaded load()
{
    Loaded loaded;
    // The run-time name of libcurl's stable interface (version 7 and 8).
    void *handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        loaded.failure = QString::fromLocal8Bit(::dlerror());
        return loaded;
    }
    CurlLibrary &l = loaded.library;
    decltype(&::curl_global_init) globalInit = nullptr;
    // The chain stops at the first missing symbol, so dlerror still names that one.
    const bool complete = resolve(handle, "curl_global_init", globalInit) && resolve(handle, "curl_easy_init", l.easy_init)
        && resolve(handle, "curl_easy_setopt", l.easy_setopt) && resolve(handle, "curl_easy_getinfo", l.easy_getinfo)
        && resolve(handle, "curl_easy_cleanup", l.easy_cleanup) && resolve(handle, "curl_easy_strerror", l.easy_strerror)
        && resolve(handle, "curl_multi_init", l.multi_init) && resolve(handle, "curl_multi_setopt", l.multi_setopt)
        && resolve(handle, "curl_multi_add_handle", l.multi_add_handle)
        && resolve(handle, "curl_multi_remove_handle", l.multi_remove_handle)
        && resolve(handle, "curl_multi_perform", l.multi_perform) && resolve(handle, "curl_multi_poll", l.multi_poll)
        && resolve(handle, "curl_multi_wakeup", l.multi_wakeup)
        && resolve(handle, "curl_multi_info_read", l.multi_info_read)
        && resolve(handle, "curl_multi_cleanup", l.multi_cleanup)
        && resolve(handle, "curl_multi_strerror", l.multi_strerror)
        && resolve(handle, "curl_slist_append", l.slist_append) && resolve(handle, "curl_slist_free_all", l.slist_free_all);
    if (!complete) {
        loaded.failure = QStringLiteral("libcurl lacks an entry point: ") + QString::fromLocal8Bit(::dlerror());
        return loaded;
    }
    // globalInit is used only here and not kept; a failed set-up still returns the filled table,
    // but get refuses it.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        loaded.failure = QStringLiteral("libcurl's global set-up failed");
    // Never unloaded: transfers may outlive any owner here.
    return loaded;
}

} // namespace

const CurlLibrary &CurlLibrary::get()
{
    // The local static is initialised once, safely across threads; a failed load is never retried,
    // so each later call throws the same reason.
    static const Loaded loaded = load();
    if (!loaded.failure.isEmpty())
        throw HttpError(HttpError::Kind::Network, QStringLiteral("The HTTP library could not be loaded: ") + loaded.failure);
    return loaded.library;
}

} // namespace velmora::http
