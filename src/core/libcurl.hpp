// libcurl, opened on first use (see base/lazy_library.hpp): every call of the program's goes
// through `libcurl::api()`, which also initialises the library once, before its first handle.
#pragma once

#include <curl/curl.h>

#include "base/lazy_library.hpp"

// clang-format off
#define TOVRANE_LIBCURL_FUNCTIONS(F)                                                                  \
  F(curl_global_init) F(curl_free) F(curl_easy_strerror)                                              \
  F(curl_easy_init) F(curl_easy_cleanup) F(curl_easy_setopt) F(curl_easy_getinfo) F(curl_easy_pause)  \
  F(curl_slist_append) F(curl_slist_free_all)                                                         \
  F(curl_multi_init) F(curl_multi_cleanup) F(curl_multi_add_handle) F(curl_multi_remove_handle)       \
  F(curl_multi_perform) F(curl_multi_poll) F(curl_multi_wakeup) F(curl_multi_info_read)               \
  F(curl_url) F(curl_url_cleanup) F(curl_url_get) F(curl_url_set) F(curl_url_strerror)
// clang-format on

namespace libcurl {

LAZY_LIBRARY("libcurl.so.4", TOVRANE_LIBCURL_FUNCTIONS,
             [](const Functions& curl) { curl.curl_global_init(CURL_GLOBAL_DEFAULT); })

}  // namespace libcurl
