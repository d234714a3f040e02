// libcurl loaded on first use. Linking it directly makes the dynamic loader
// map and relocate its whole dependency tree (TLS, Kerberos, LDAP, SSH, ...)
// at every start, several milliseconds before `main` even for `--version`.
// These definitions stand in for the libcurl functions the program calls: the
// first call opens the library and every call forwards to its function.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>

#include "tamsu/core/process/exit_order.hpp"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

[[noreturn]] void fail(const char* what) {
  const char* detail = dlerror();
  std::fprintf(stderr, "Error: %s %s: %s\n", what, kLibrary, detail != nullptr ? detail : "unknown failure");
  std::fflush(stderr);
  std::abort();
}

void* library() {
  static void* handle = [] {
    void* opened = dlopen(kLibrary, RTLD_LAZY | RTLD_LOCAL);
    if (opened == nullptr) fail("could not load");
    return opened;
  }();
  return handle;
}

// The library's own definition of `name`; resolved once per function.
template <typename Fn>
Fn resolve(const char* name) {
  void* symbol = dlsym(library(), name);
  if (symbol == nullptr) fail("a function is missing from");
  return reinterpret_cast<Fn>(symbol);
}

#define TAMSU_CURL_REAL(name) static const auto real = resolve<decltype(&::name)>(#name)

}  // namespace

// curl declares its option setters with an enumeration as the last named
// parameter; clang warns that va_start on a promoted type is undefined, but
// these definitions must match curl's declarations exactly, and every ABI we
// build for passes such an enumeration as an int.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  TAMSU_CURL_REAL(curl_global_init);
  const CURLcode code = real(flags);
  // Its TLS library (OpenSSL) registers its exit handler here: the threads
  // that may still be inside libcurl at exit end before it runs.
  tamsu::core::exit_order::end_threads_before_last_library();
  return code;
}

void curl_global_cleanup(void) {
  TAMSU_CURL_REAL(curl_global_cleanup);
  real();
}

void curl_free(void* p) {
  TAMSU_CURL_REAL(curl_free);
  real(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  TAMSU_CURL_REAL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  TAMSU_CURL_REAL(curl_slist_free_all);
  real(list);
}

CURL* curl_easy_init(void) {
  TAMSU_CURL_REAL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  TAMSU_CURL_REAL(curl_easy_cleanup);
  real(curl);
}

void curl_easy_reset(CURL* curl) {
  TAMSU_CURL_REAL(curl_easy_reset);
  real(curl);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  TAMSU_CURL_REAL(curl_easy_pause);
  return real(handle, bitmask);
}

const char* curl_easy_strerror(CURLcode code) {
  TAMSU_CURL_REAL(curl_easy_strerror);
  return real(code);
}

// The option's number tells the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TAMSU_CURL_REAL(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    code = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    code = real(curl, option, va_arg(args, AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    code = real(curl, option, va_arg(args, curl_off_t));
  } else {
    code = real(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TAMSU_CURL_REAL(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  CURLcode code = real(curl, info, va_arg(args, void*));
  va_end(args);
  return code;
}

CURLSH* curl_share_init(void) {
  TAMSU_CURL_REAL(curl_share_init);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  TAMSU_CURL_REAL(curl_share_cleanup);
  return real(share);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  TAMSU_CURL_REAL(curl_share_setopt);
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE: code = real(share, option, va_arg(args, int)); break;
    case CURLSHOPT_LOCKFUNC: code = real(share, option, va_arg(args, curl_lock_function)); break;
    case CURLSHOPT_UNLOCKFUNC: code = real(share, option, va_arg(args, curl_unlock_function)); break;
    default: code = real(share, option, va_arg(args, void*)); break;
  }
  va_end(args);
  return code;
}

CURLM* curl_multi_init(void) {
  TAMSU_CURL_REAL(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  TAMSU_CURL_REAL(curl_multi_cleanup);
  return real(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  TAMSU_CURL_REAL(curl_multi_add_handle);
  return real(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  TAMSU_CURL_REAL(curl_multi_remove_handle);
  return real(multi, easy);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TAMSU_CURL_REAL(curl_multi_perform);
  return real(multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret) {
  TAMSU_CURL_REAL(curl_multi_poll);
  return real(multi, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  TAMSU_CURL_REAL(curl_multi_wakeup);
  return real(multi);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  TAMSU_CURL_REAL(curl_multi_info_read);
  return real(multi, msgs_in_queue);
}

CURLU* curl_url(void) {
  TAMSU_CURL_REAL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* handle) {
  TAMSU_CURL_REAL(curl_url_cleanup);
  real(handle);
}

CURLU* curl_url_dup(CURLU* in) {
  TAMSU_CURL_REAL(curl_url_dup);
  return real(in);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  TAMSU_CURL_REAL(curl_url_get);
  return real(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  TAMSU_CURL_REAL(curl_url_set);
  return real(handle, what, part, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  TAMSU_CURL_REAL(curl_url_strerror);
  return real(code);
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
