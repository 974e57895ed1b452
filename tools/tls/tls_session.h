#ifndef PKT_TLS_SESSION_H
#define PKT_TLS_SESSION_H

/*
 * TLS 1.3 with mutual authentication over OpenSSL, without I/O: the program
 * hands in the ciphertext its socket read, takes out the plaintext and the
 * ciphertext to write, and asks who the peer proved to be. Nothing here
 * touches a socket, a clock or a log, so the event loop decides when bytes
 * move and a test drives two ends in memory.
 *
 * A context is loaded once per program from PEM files (certificate, key,
 * CA) and shared by its sessions; one session per connection. Failures are
 * values: a session that failed stays failed, says why in error(), and may
 * still have an alert in its output for the peer.
 */

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace pkt_tls {

enum class role { server, client };

struct tls_settings {
  role side = role::server;
  std::string cert_file;  // PEM: this end's certificate (chain)
  std::string key_file;   // PEM: its private key, not encrypted
  std::string ca_file;    // PEM: the CA(s) the peer's certificate must chain to
  // Client: the name (DNS) or address (IPv4/IPv6 text) the server's
  // certificate must carry; empty accepts any certificate of the CA.
  std::string peer_name;
};

class tls_context {
 public:
  // Loads and checks the files (the key must match the certificate).
  // Null, with *err set, on failure.
  static std::shared_ptr<tls_context> make(tls_settings const& s, std::string* err);
  ~tls_context();
  tls_context(tls_context const&) = delete;
  tls_context& operator=(tls_context const&) = delete;

  role side() const { return side_; }
  std::string const& peer_name() const { return peer_name_; }
  SSL_CTX* native() const { return ctx_; }

 private:
  tls_context() = default;
  SSL_CTX* ctx_ = nullptr;
  role side_ = role::server;
  std::string peer_name_;
};

enum class tls_state {
  handshaking,  // keys not yet agreed; plaintext written now waits
  established,  // the peer is authenticated; plaintext flows
  closed,       // the peer sent close_notify
  failed,       // see error(); nothing more is accepted
};

class tls_session {
 public:
  explicit tls_session(std::shared_ptr<tls_context> ctx);
  ~tls_session();
  tls_session(tls_session const&) = delete;
  tls_session& operator=(tls_session const&) = delete;

  // Ciphertext from the peer, any split. Drives the handshake. False once
  // the session has failed.
  bool feed(std::span<uint8_t const> cipher);

  // Appends up to max bytes of decrypted plaintext to *out; the rest stays
  // inside for the next call. False once the session has failed.
  bool read(std::vector<uint8_t>* out, size_t max);
  // The same into caller memory: *got bytes of into were filled.
  bool read(std::span<uint8_t> into, size_t* got);

  // Plaintext for the peer: encrypted now when established, else kept until
  // the handshake completes. False once the session has failed or closed.
  bool write(std::span<uint8_t const> plain);

  // Appends the ciphertext waiting for the wire to *out; returns its length.
  size_t take_output(std::vector<uint8_t>* out);
  bool has_output() const;

  // Queues close_notify (take_output sends it).
  void shutdown();

  tls_state state() const { return state_; }
  bool established() const { return state_ == tls_state::established; }
  // The subject CN of the peer's verified certificate; empty before.
  std::string const& peer_cn() const { return peer_cn_; }
  std::string const& error() const { return error_; }
  // The handshake failed on a peer that sent no TLS record at all (its first
  // byte is neither a handshake nor an alert record's): it does not speak
  // TLS. error() says so in words.
  bool peer_not_tls() const { return peer_not_tls_; }
  // The handshake failed on an alert from the peer: it refused us (our
  // certificate, most often); error() carries OpenSSL's words for it.
  bool refused_by_peer() const { return refused_by_peer_; }
  // The subject CN of this end's own certificate; empty when it has none.
  std::string own_cn() const;
  // Plaintext held inside, decrypted or not yet read: what a memory budget
  // charges this session for.
  size_t buffered() const;

 private:
  void drive();
  void fail(char const* what);

  std::shared_ptr<tls_context> ctx_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // ciphertext from the peer, read by OpenSSL
  BIO* out_ = nullptr;  // ciphertext OpenSSL wrote for the peer
  tls_state state_ = tls_state::handshaking;
  std::vector<uint8_t> early_;  // plaintext written before the handshake ended
  std::string peer_cn_;
  std::string error_;
  int first_byte_ = -1;  // of the peer's input; -1 before any
  bool peer_not_tls_ = false, refused_by_peer_ = false;
};

}  // namespace pkt_tls

#endif
