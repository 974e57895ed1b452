#ifndef PKT_SM_CH_HTTP_H
#define PKT_SM_CH_HTTP_H

// A client of a ClickHouse server's HTTP interface. Not shared between
// threads: each writer owns one.
//
// Every request goes out on a connection of its own, closed after it. With
// kept-alive connections libcurl resends a request by itself when the
// connection dies before the reply, and the server may have acted on the
// first copy (it keeps what it parsed of a broken insert); a fresh connection
// is never resent behind the store's back. Idle kept-alive connections would
// also hold up a stopping server until they time out. A connect per batch
// costs little beside the batch.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "ch_url.h"

struct curl_slist;

namespace pkt_store::ch {

struct ch_credentials {
  std::string user;      // empty: the server's default user
  std::string password;  // never logged, never in a URL
};

// Reads PKT_SM_CLICKHOUSE_USER, and the password from the file named by
// PKT_SM_CLICKHOUSE_PASSWORD_FILE (first line) or else from
// PKT_SM_CLICKHOUSE_PASSWORD. Returns false with *err set (naming the file,
// never its content) when the file cannot be read.
[[nodiscard]] bool credentials_from_env(ch_credentials* out, std::string* err);

struct ch_reply {
  int curl_code = 0;  // CURLcode; 0 when the exchange completed
  long status = 0;    // HTTP status; 0 when no response arrived
  std::string body;   // the response: result rows, or the server's exception text

  bool ok() const { return curl_code == 0 && status == 200; }
  // True when the request surely never reached the server (nothing was
  // connected), so that it cannot have had any effect.
  bool never_sent() const;
  // One line: the transport error, or the status and the first line of the
  // server's text.
  std::string describe() const;
};

class ch_http {
 public:
  ch_http(ch_endpoint const& ep, ch_credentials const& cred);
  ~ch_http();
  ch_http(ch_http const&) = delete;
  ch_http& operator=(ch_http const&) = delete;

  // POSTs body to the endpoint with the given URL parameters (name=value
  // pairs; values are escaped here). For a query, pass it as the body and no
  // "query" parameter; for an INSERT, pass the statement as "query" and the
  // rows as the body. The body stays the caller's and must live through the
  // call. timeout_ms bounds the whole exchange.
  ch_reply post(std::initializer_list<std::pair<std::string_view, std::string_view>> params, std::string_view body,
                long timeout_ms);
  // As post, but a 200 reply's body goes to sink piece by piece, as it
  // arrives, uncapped; sink returns false to end the transfer. An error
  // reply's text is in the returned body.
  ch_reply post_stream(std::initializer_list<std::pair<std::string_view, std::string_view>> params,
                       std::string_view body, long timeout_ms, std::function<bool(std::string_view)> const& sink);
  // While *flag is set (by another thread), every transfer ends at once with
  // an error. The flag must outlive the client.
  void abort_when(std::atomic<bool> const* flag);

 private:
  ch_reply perform(std::initializer_list<std::pair<std::string_view, std::string_view>> params, std::string_view body,
                   long timeout_ms, std::function<bool(std::string_view)> const* sink);

  void* curl_;  // CURL*, owned
  std::string base_;
  ::curl_slist* headers_;  // owned
};

}  // namespace pkt_store::ch

#endif
