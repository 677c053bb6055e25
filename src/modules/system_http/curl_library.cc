// libcurl, opened on the first call of any of its functions that this program uses.
//
// Linked directly, libcurl brings some twenty-five shared libraries (TLS, LDAP, Kerberos,
// SSH, IDN...) whose loading and relocation make up a large share of every start of
// the program, although most runs never make a system HTTP request. These definitions
// stand in for libcurl's own: each resolves its function in libcurl.so.4 once, then
// calls it. When the library cannot be opened, every call fails as libcurl reports
// failures (a null handle, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR).

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

// The type-checking wrappers of curl.h are macros: the definitions below need the names.
#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

void* library() {
  static void* handle = nullptr;
  static std::once_flag opened;
  std::call_once(opened, [] { handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL); });
  return handle;
}

// The library's function `name`, or null when the library or the function is missing.
template <typename F>
F* resolve(const char* name) {
  void* handle = library();
  return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
}

#define PLIM_CURL_FUNCTION(name) \
  static auto* const fn = resolve<decltype(::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  PLIM_CURL_FUNCTION(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  PLIM_CURL_FUNCTION(curl_easy_init);
  return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* easy) {
  PLIM_CURL_FUNCTION(curl_easy_cleanup);
  if (fn) fn(easy);
}

// Every option takes one argument: a long, a curl_off_t, or a pointer (data or
// function), as the option's number range says.
CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  PLIM_CURL_FUNCTION(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = fn(easy, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = fn(easy, option, va_arg(args, curl_off_t));
  } else {
    result = fn(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every query writes through one pointer.
CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  PLIM_CURL_FUNCTION(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode result = fn(easy, info, va_arg(args, void*));
  va_end(args);
  return result;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  PLIM_CURL_FUNCTION(curl_slist_append);
  return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  PLIM_CURL_FUNCTION(curl_slist_free_all);
  if (fn) fn(list);
}

CURLM* curl_multi_init(void) {
  PLIM_CURL_FUNCTION(curl_multi_init);
  return fn ? fn() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  PLIM_CURL_FUNCTION(curl_multi_cleanup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  PLIM_CURL_FUNCTION(curl_multi_add_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  PLIM_CURL_FUNCTION(curl_multi_remove_handle);
  return fn ? fn(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  PLIM_CURL_FUNCTION(curl_multi_perform);
  return fn ? fn(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
  PLIM_CURL_FUNCTION(curl_multi_poll);
  return fn ? fn(multi, extra, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  PLIM_CURL_FUNCTION(curl_multi_wakeup);
  return fn ? fn(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  PLIM_CURL_FUNCTION(curl_multi_info_read);
  return fn ? fn(multi, left) : nullptr;
}

}  // extern "C"
