#pragma once

#include <curl/curl.h>

#include "kep/base/error.h"

namespace kep::http {

// libcurl, loaded on first use instead of linked: linking it makes every kep command,
// `kep version` included, pay for loading libcurl and its thirty-odd dependencies at start-up,
// although only the commands that talk to the network need it.
struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The loaded library (loaded and initialised once, thread-safe), or why it could not be.
Result<const CurlAPI*> curl();

}  // namespace kep::http
