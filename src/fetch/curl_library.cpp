// libcurl, opened on the first download (see core/lazy_library.hpp).

#include <curl/curl.h>

#include <cstdarg>

#include "core/lazy_library.hpp"

namespace {
vessin::core::LazyLibrary libcurl(VESSIN_SONAME_CURL);

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(libcurl.symbol(name));
}
}  // namespace

VESSIN_FORWARD(libcurl, CURLcode, curl_global_init, (long flags), (flags))
VESSIN_FORWARD(libcurl, CURL*, curl_easy_init, (void), ())
VESSIN_FORWARD(libcurl, void, curl_easy_cleanup, (CURL * handle), (handle))
VESSIN_FORWARD(libcurl, const char*, curl_easy_strerror, (CURLcode code), (code))
VESSIN_FORWARD(libcurl, void, curl_free, (void* p), (p))
VESSIN_FORWARD(libcurl, CURLM*, curl_multi_init, (void), ())
VESSIN_FORWARD(libcurl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
VESSIN_FORWARD(libcurl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy),
               (multi, easy))
VESSIN_FORWARD(libcurl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy),
               (multi, easy))
VESSIN_FORWARD(libcurl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running),
               (multi, running))
VESSIN_FORWARD(libcurl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued),
               (multi, queued))
VESSIN_FORWARD(libcurl, CURLMcode, curl_multi_poll,
               (CURLM * multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                int* ready),
               (multi, extra, count, timeoutMs, ready))
VESSIN_FORWARD(libcurl, CURLSH*, curl_share_init, (void), ())
VESSIN_FORWARD(libcurl, CURLU*, curl_url, (void), ())
VESSIN_FORWARD(libcurl, void, curl_url_cleanup, (CURLU * url), (url))
VESSIN_FORWARD(libcurl, CURLUcode, curl_url_get,
               (CURLU * url, CURLUPart what, char** part, unsigned int flags),
               (url, what, part, flags))
VESSIN_FORWARD(libcurl, CURLUcode, curl_url_set,
               (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
               (url, what, part, flags))
VESSIN_FORWARD(libcurl, const char*, curl_url_strerror, (CURLUcode code), (code))

// The variadic setters take one argument whose type follows from the option:
// libcurl numbers its options by type.
//
// Their declarations put an enum before the ellipsis, which the language
// leaves undefined for va_start; every ABI we build for passes it as an int,
// and libcurl's own definitions do the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wvarargs"
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static const auto fn = real<decltype(&::curl_easy_setopt)>("curl_easy_setopt");
  va_list ap;
  va_start(ap, option);  // NOLINT(clang-diagnostic-varargs)
  CURLcode code;
  // curl_off_t is long on LP64 systems only, so the branches stay apart.
  if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
    code = fn(handle, option, va_arg(ap, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = fn(handle, option, va_arg(ap, curl_off_t));
  } else {
    code = fn(handle, option, va_arg(ap, void*));  // data, callback or blob
  }
  va_end(ap);
  return code;
}

extern "C" CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static const auto fn = real<decltype(&::curl_easy_getinfo)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);             // NOLINT(clang-diagnostic-varargs)
  void* out = va_arg(ap, void*);  // every query writes through one pointer
  va_end(ap);
  return fn(handle, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static const auto fn = real<decltype(&::curl_share_setopt)>("curl_share_setopt");
  va_list ap;
  va_start(ap, option);  // NOLINT(clang-diagnostic-varargs)
  CURLSHcode code;
  // NOLINTNEXTLINE(bugprone-branch-clone): the argument types differ
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = fn(share, option, va_arg(ap, int));  // a curl_lock_data, promoted
  } else {
    code = fn(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return code;
}
#pragma GCC diagnostic pop
