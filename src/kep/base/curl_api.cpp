#include "kep/base/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace kep::http {

namespace {

template <class F>
bool load(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

Result<const CurlAPI*> loadCurl() {
  void* lib = nullptr;
  for (const char* name : {"libcurl.so.4", "libcurl.so"}) {
    lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) {
    const char* why = ::dlerror();
    return failf("loading libcurl: {}", why ? why : "not found");
  }
  static CurlAPI api{};
  bool ok = load(lib, "curl_global_init", api.global_init) && load(lib, "curl_easy_init", api.easy_init) &&
            load(lib, "curl_easy_cleanup", api.easy_cleanup) && load(lib, "curl_easy_reset", api.easy_reset) &&
            load(lib, "curl_easy_setopt", api.easy_setopt) && load(lib, "curl_easy_strerror", api.easy_strerror) &&
            load(lib, "curl_multi_init", api.multi_init) && load(lib, "curl_multi_cleanup", api.multi_cleanup) &&
            load(lib, "curl_multi_add_handle", api.multi_add_handle) &&
            load(lib, "curl_multi_remove_handle", api.multi_remove_handle) &&
            load(lib, "curl_multi_perform", api.multi_perform) && load(lib, "curl_multi_poll", api.multi_poll) &&
            load(lib, "curl_multi_wakeup", api.multi_wakeup) && load(lib, "curl_multi_info_read", api.multi_info_read) &&
            load(lib, "curl_slist_append", api.slist_append) && load(lib, "curl_slist_free_all", api.slist_free_all);
  if (!ok) return failf("loading libcurl: a function is missing (libcurl 7.68 or newer is needed)");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return failf("loading libcurl: initialisation failed");
  return &api;
}

}  // namespace

Result<const CurlAPI*> curl() {
  static std::once_flag once;
  static Result<const CurlAPI*> loaded = failf("loading libcurl: not attempted");
  std::call_once(once, [] { loaded = loadCurl(); });
  return loaded;
}

}  // namespace kep::http
