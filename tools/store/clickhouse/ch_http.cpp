/*
 * Sends POST requests to a ClickHouse server over one libcurl handle, set up in the constructor
 * and reused by each call. Both public posts end in perform, which builds the URL, lends the
 * handle the caller's body and a sink_state on its own stack, and runs the transfer. Meanwhile
 * libcurl calls on_data with the pieces of the reply and, once abort_when was called, on_progress.
 * Transport and HTTP failures come back in the ch_reply; only running out of memory or a failed
 * libcurl start trips a check.
 */
#include "ch_http.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "util/sm_check.h"

namespace pkt_store::ch {

namespace {

struct sink_state {
  std::string* body;
  std::function<bool(std::string_view)> const* sink;  // nullptr: into body
  CURL* h;
};

// Returning anything but len makes libcurl end the transfer with a write error. A sink that
// returns false therefore shows up as a nonzero curl_code, not as a completed reply.
size_t on_data(char* data, size_t size, size_t n, void* user)
{
  auto* st = static_cast<sink_state*>(user);
  size_t const len = size * n;
  if (st->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &status);
    // The status is known by now, since headers precede the body. Any other status falls through
    // to the body, where describe() finds the exception text.
    if (status == 200) return (*st->sink)(std::string_view(data, len)) ? len : 0;
  }
  // Replies are result rows of our own small queries or exception texts; a
  // cap keeps a misbehaving server from filling memory.
  constexpr size_t k_cap = size_t{16} << 20;
  // A result over 16777216 bytes thus fails as a whole; it is not silently cut short.
  if (st->body->size() + len > k_cap) return 0;  // aborts the transfer
  st->body->append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
  auto const* flag = static_cast<std::atomic<bool> const*>(user);
  // A nonzero return makes curl_easy_perform give up with CURLE_ABORTED_BY_CALLBACK.
  return flag != nullptr && flag->load(std::memory_order_relaxed) ? 1 : 0;
}

void global_init()
{
  // curl_global_init is not thread-safe; every handle is made after it.
  static std::once_flag once;
  std::call_once(once, [] { SM_CHECK(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK); });
}

}  // namespace

bool credentials_from_env(ch_credentials* out, std::string* err)
{
  ch_credentials c;
  if (char const* u = std::getenv("PKT_SM_CLICKHOUSE_USER")) c.user = u;
  // The file wins over the plain variable. An empty file name counts as unset and falls through to
  // it.
  if (char const* f = std::getenv("PKT_SM_CLICKHOUSE_PASSWORD_FILE"); f != nullptr && *f != '\0') {
    std::ifstream in(f);
    // getline drops the newline. A file without a single byte is an error, while one holding just
    // a newline gives an empty password.
    if (!in || !std::getline(in, c.password)) {
      *err =
          std::string("cannot read the ClickHouse password file named by PKT_SM_CLICKHOUSE_PASSWORD_FILE (") + f + ")";
      return false;
    }
  } else if (char const* p = std::getenv("PKT_SM_CLICKHOUSE_PASSWORD")) {
    c.password = p;
  }
  *out = std::move(c);
  return true;
}

bool ch_reply::never_sent() const
{
  // A timeout is not listed, because it can also strike after the server has received the request.
  return curl_code == CURLE_COULDNT_CONNECT || curl_code == CURLE_COULDNT_RESOLVE_HOST;
}

std::string ch_reply::describe() const
{
  if (curl_code != 0) return curl_easy_strerror(static_cast<CURLcode>(curl_code));
  std::string s = "HTTP " + std::to_string(status);
  std::string_view text = body;
  text = text.substr(0, text.find('\n'));
  if (text.size() > 300) text = text.substr(0, 300);
  if (!text.empty()) {
    s += ": ";
    // Bytes outside printable ASCII become '?', so server text cannot break or garble a log line.
    for (char c : text) s += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return s;
}

ch_http::ch_http(ch_endpoint const& ep, ch_credentials const& cred) : base_(http_base(ep)), headers_(nullptr)
{
  global_init();
  CURL* h = curl_easy_init();
  SM_CHECK_MSG(h != nullptr, "Memory exhausted");
  curl_ = h;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // several writer threads; no SIGALRM tricks
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  // A stalled server is given up after 20 s without a byte either way.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  if (!cred.user.empty() || !cred.password.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // A password without a user goes out under "default"; with neither, no login is sent.
    curl_easy_setopt(h, CURLOPT_USERNAME, cred.user.empty() ? "default" : cred.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, cred.password.c_str());
  }
  // Large bodies would otherwise wait a round trip for "100 Continue".
  headers_ = curl_slist_append(nullptr, "Expect:");
  SM_CHECK_MSG(headers_ != nullptr, "Memory exhausted");
  // libcurl keeps the pointer and does not copy the list, so headers_ must outlive the handle; the
  // destructor frees it second.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
}

ch_http::~ch_http()
{
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(headers_);
}

void ch_http::abort_when(std::atomic<bool> const* flag)
{
  CURL* h = static_cast<CURL*>(curl_);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, flag);
  // Without this libcurl never calls the progress function.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

ch_reply ch_http::post(std::initializer_list<std::pair<std::string_view, std::string_view>> params,
                       std::string_view body, long timeout_ms)
{
  return perform(params, body, timeout_ms, nullptr);
}

ch_reply ch_http::post_stream(std::initializer_list<std::pair<std::string_view, std::string_view>> params,
                              std::string_view body, long timeout_ms, std::function<bool(std::string_view)> const& sink)
{
  return perform(params, body, timeout_ms, &sink);
}

ch_reply ch_http::perform(std::initializer_list<std::pair<std::string_view, std::string_view>> params,
                          std::string_view body, long timeout_ms, std::function<bool(std::string_view)> const* sink)
{
  CURL* h = static_cast<CURL*>(curl_);
  std::string url = base_;
  // Parameters a="x y" and b="1" append "?a=x%20y&b=1" to base_. Names go in unescaped, so they
  // must be plain URL characters.
  char sep = '?';
  for (auto const& [name, value] : params) {
    char* esc = curl_easy_escape(h, value.data(), static_cast<int>(value.size()));
    SM_CHECK_MSG(esc != nullptr, "Memory exhausted");
    url += sep;
    url += name;
    url += '=';
    url += esc;
    curl_free(esc);
    sep = '&';
  }
  ch_reply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl reads the body in place. The explicit size below lets it hold zero bytes, as RowBinary
  // rows do, and go without a terminator.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  sink_state st{&r.body, sink, h};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  r.curl_code = static_cast<int>(curl_easy_perform(h));
  if (r.curl_code == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace pkt_store::ch
