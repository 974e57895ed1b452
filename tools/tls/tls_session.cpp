#include "tls/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace pkt_tls {

namespace {

// Everything OpenSSL queued on this thread since the last call, one text.
std::string drain_errors()
{
  std::string s;
  unsigned long e;
  // ERR_get_error removes the entry it returns, so the loop leaves this thread's queue empty. An
  // entry left behind could make a later SSL_get_error report a failure that is not there.
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s;
}

// A key under a passphrase is refused instead of prompting on a terminal
// the program may share with its operator (or none at all).
int no_passphrase(char*, int, int, void*) { return 0; }

// Decides whether the peer name is checked as an IP address or as a host name. inet_pton takes
// bare literals only, so an address with a port or brackets counts as a host name.
bool is_address(std::string const& s)
{
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

}  // namespace

std::shared_ptr<tls_context> tls_context::make(tls_settings const& s, std::string* err)
{
  ERR_clear_error();
  // Owned from the start, so each early return below frees the SSL_CTX through the destructor.
  std::shared_ptr<tls_context> c(new tls_context());
  c->side_ = s.side;
  c->peer_name_ = s.peer_name;
  c->ctx_ = SSL_CTX_new(s.side == role::server ? TLS_server_method() : TLS_client_method());
  auto failed = [&](std::string what) {
    std::string const detail = drain_errors();
    *err = detail.empty() ? what : what + ": " + detail;
    return nullptr;
  };
  if (c->ctx_ == nullptr) return failed("cannot make a TLS context");
  SSL_CTX* x = c->ctx_;
  SSL_CTX_set_min_proto_version(x, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(x, TLS1_3_VERSION);
  SSL_CTX_set_default_passwd_cb(x, no_passphrase);
  // Idle connections give their record buffers back: a RIC holds many.
  SSL_CTX_set_mode(x, SSL_MODE_RELEASE_BUFFERS);
  // Every connection proves itself afresh; nothing is resumed.
  SSL_CTX_set_session_cache_mode(x, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(x, SSL_OP_NO_TICKET);
  // In TLS 1.3 the option above still lets a server send stateful tickets; a count of zero stops
  // them too.
  if (s.side == role::server) SSL_CTX_set_num_tickets(x, 0);
  if (SSL_CTX_use_certificate_chain_file(x, s.cert_file.c_str()) != 1)
    return failed("cannot read the certificate " + s.cert_file);
  if (SSL_CTX_use_PrivateKey_file(x, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return failed("cannot read the private key " + s.key_file + " (PEM, without a passphrase)");
  // Compares the two files loaded above, so it has to come after both.
  if (SSL_CTX_check_private_key(x) != 1) return failed("the private key does not match the certificate");
  if (SSL_CTX_load_verify_locations(x, s.ca_file.c_str(), nullptr) != 1)
    return failed("cannot read the CA certificates " + s.ca_file);
  // Both ends must prove themselves: a server refuses a client without a
  // certificate, a client refuses a server whose certificate does not chain
  // to the CA. OpenSSL checks the key usage for the role (serverAuth,
  // clientAuth), so a node's certificate cannot serve as a RIC's.
  SSL_CTX_set_verify(x, SSL_VERIFY_PEER | (s.side == role::server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
  return c;
}

tls_context::~tls_context() { SSL_CTX_free(ctx_); }

tls_session::tls_session(std::shared_ptr<tls_context> ctx) : ctx_(std::move(ctx))
{
  ERR_clear_error();
  ssl_ = SSL_new(ctx_->native());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    // Until SSL_set_bio the BIOs belong to this constructor. They are freed and nulled here
    // because take_output, has_output and buffered test these pointers.
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    fail("cannot make a TLS session");
    return;
  }
  // An empty input is "come back later", never end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);  // the session owns both from here
  if (ctx_->side() == role::server) {
    SSL_set_accept_state(ssl_);
  } else {
    std::string const& name = ctx_->peer_name();
    if (!name.empty()) {
      bool ok = true;
      if (is_address(name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) == 1;
      } else {
        // The host name is both checked against the certificate and sent as SNI. SNI carries no IP
        // addresses, so the branch above sets only the check.
        ok = SSL_set1_host(ssl_, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
      }
      if (!ok) {
        fail("cannot set the expected server name");
        return;
      }
    }
    SSL_set_connect_state(ssl_);
  }
  drive();  // a client's ClientHello is ready at once
}

// Frees both BIOs as well, once SSL_set_bio has handed them over.
tls_session::~tls_session() { SSL_free(ssl_); }

void tls_session::fail(char const* what)
{
  bool const handshaking = state_ == tls_state::handshaking;
  state_ = tls_state::failed;
  // TLS records start with their content type: 22 handshake, 21 alert. A
  // peer whose first byte is neither speaks something else (E2AP behind its
  // length prefix starts with 0), and OpenSSL's "wrong version number" would
  // leave the operator guessing.
  if (handshaking && first_byte_ >= 0 && first_byte_ != 22 && first_byte_ != 21) {
    peer_not_tls_ = true;
    ERR_clear_error();
    error_ = std::string(what) + ": the peer does not speak TLS (its first bytes are no TLS record)";
    early_.clear();
    return;
  }
  std::string detail;
  if (ssl_ != nullptr) {
    long const v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) detail = std::string("certificate: ") + X509_verify_cert_error_string(v);
  }
  // An alert the peer sent shows in OpenSSL's reason as "... alert ...".
  unsigned long const e = ERR_peek_last_error();
  char const* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  refused_by_peer_ = reason != nullptr && strstr(reason, "alert") != nullptr;
  std::string const queued = drain_errors();
  if (!queued.empty()) detail += (detail.empty() ? "" : "; ") + queued;
  error_ = detail.empty() ? what : std::string(what) + ": " + detail;
  early_.clear();
}

void tls_session::drive()
{
  if (state_ != tls_state::handshaking) return;
  ERR_clear_error();
  int const r = SSL_do_handshake(ssl_);
  if (r != 1) {
    int const e = SSL_get_error(ssl_, r);
    // The usual result while the peer's next flight is outstanding; the next feed resumes the
    // handshake from here.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    fail("TLS handshake failed");
    return;
  }
  X509* peer = SSL_get0_peer_certificate(ssl_);
  // SSL_get_verify_result also gives X509_V_OK when the peer sent no certificate, so the null test
  // is needed. The pointer is borrowed and must not be freed.
  if (peer == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK) {
    fail("the peer proved no identity");
    return;
  }
  // The CN is what the peer proved: exactly one, printable, short. Anything
  // else is refused rather than trimmed, since it names a node.
  X509_NAME* subject = X509_get_subject_name(peer);
  int const at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // The second search starts after the first hit, so a result of 0 or more means a second CN.
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) {
    fail("the peer's certificate has no single subject CN");
    return;
  }
  ASN1_STRING const* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int const len = ASN1_STRING_to_UTF8(&utf8, cn);
  std::string name;
  // The length is kept, so an embedded NUL stays in the name and is refused below, as is a failed
  // conversion, which leaves the name empty. A space fails too: "node-1" passes, "node 1" does
  // not.
  if (len > 0) name.assign(reinterpret_cast<char const*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  bool const printable = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char ch) { return ch > ' ' && ch < 0x7f; });
  if (!printable) {
    fail("the peer's certificate CN is not 1 to 64 printable characters");
    return;
  }
  peer_cn_ = std::move(name);
  // Must precede the write below, which would otherwise put the bytes back into early_.
  state_ = tls_state::established;
  if (!early_.empty()) {
    std::vector<uint8_t> const pending = std::move(early_);
    early_.clear();
    write(pending);
  }
}

std::string tls_session::own_cn() const
{
  X509* own = ssl_ != nullptr ? SSL_get_certificate(ssl_) : nullptr;
  if (own == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(own);
  int const at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  int const len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  std::string name;
  if (len > 0) name.assign(reinterpret_cast<char const*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  // Our own file, but it goes into a log line: printable only.
  for (char& ch : name)
    if (ch <= ' ' || ch >= 0x7f) ch = '?';
  return name;
}

bool tls_session::feed(std::span<uint8_t const> cipher)
{
  if (state_ == tls_state::failed) return false;
  if (cipher.empty()) return true;
  if (first_byte_ < 0) first_byte_ = cipher[0];
  if (BIO_write(in_, cipher.data(), static_cast<int>(cipher.size())) != static_cast<int>(cipher.size())) {
    fail("cannot take ciphertext");
    return false;
  }
  drive();
  return state_ != tls_state::failed;
}

bool tls_session::read(std::span<uint8_t> into, size_t* got)
{
  *got = 0;
  if (state_ == tls_state::failed) return false;
  if (state_ != tls_state::established) return true;
  // SSL_read returns at most one record per call: 20,000 waiting bytes sent as records of 16,384
  // and 3,616 take two turns.
  while (*got < into.size()) {
    ERR_clear_error();
    size_t const room = std::min<size_t>(into.size() - *got, 1u << 30);
    int const n = SSL_read(ssl_, into.data() + *got, static_cast<int>(room));
    if (n > 0) {
      *got += static_cast<size_t>(n);
      continue;
    }
    int const e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
    // The peer's close_notify. Bytes from earlier turns are still counted in *got, so a caller
    // takes them before looking at the state.
    if (e == SSL_ERROR_ZERO_RETURN) {
      state_ = tls_state::closed;
      return true;
    }
    fail("TLS read failed");
    return false;
  }
  return true;
}

bool tls_session::read(std::vector<uint8_t>* out, size_t max)
{
  size_t const old = out->size();
  out->resize(old + max);
  size_t got = 0;
  bool const ok = read(std::span<uint8_t>(out->data() + old, max), &got);
  // Trims the unused room, on failure too, so bytes decrypted before the error stay in out.
  out->resize(old + got);
  return ok;
}

bool tls_session::write(std::span<uint8_t const> plain)
{
  if (state_ == tls_state::failed || state_ == tls_state::closed) return false;
  if (plain.empty()) return true;
  if (state_ == tls_state::handshaking) {
    early_.insert(early_.end(), plain.begin(), plain.end());
    return true;
  }
  size_t at = 0;
  while (at < plain.size()) {
    ERR_clear_error();
    size_t const chunk = std::min<size_t>(plain.size() - at, 1u << 30);
    int const n = SSL_write(ssl_, plain.data() + at, static_cast<int>(chunk));
    // The output BIO grows as needed, so there is no full buffer to wait for and no result here is
    // retried.
    if (n <= 0) {
      fail("TLS write failed");
      return false;
    }
    at += static_cast<size_t>(n);
  }
  return true;
}

// Appends to out and returns the number of bytes added; what out already held stays in front,
// which tls_channel relies on for its unsent ciphertext.
size_t tls_session::take_output(std::vector<uint8_t>* out)
{
  if (out_ == nullptr) return 0;
  size_t const n = BIO_ctrl_pending(out_);
  if (n == 0) return 0;
  size_t const old = out->size();
  out->resize(old + n);
  int const got = BIO_read(out_, out->data() + old, static_cast<int>(n));
  out->resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  return out->size() - old;
}

bool tls_session::has_output() const { return out_ != nullptr && BIO_ctrl_pending(out_) > 0; }

void tls_session::shutdown()
{
  if (state_ != tls_state::established) return;
  ERR_clear_error();
  // Only queues the close_notify; it reaches the peer once take_output has been called and the
  // bytes sent.
  SSL_shutdown(ssl_);
}

size_t tls_session::buffered() const
{
  // Adds up held plaintext, decrypted bytes not yet read and raw ciphertext, so it measures memory
  // in use rather than readable plaintext.
  size_t n = early_.size();
  if (ssl_ != nullptr) n += static_cast<size_t>(std::max(SSL_pending(ssl_), 0));
  if (in_ != nullptr) n += BIO_ctrl_pending(in_);
  return n;
}

}  // namespace pkt_tls
