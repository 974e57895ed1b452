#ifndef PKT_TLS_CHANNEL_H
#define PKT_TLS_CHANNEL_H

/*
 * A TLS session between a connection and its socket's channel: the
 * connection reads and writes plaintext, the socket carries ciphertext.
 * Stream transports only (TCP); SCTP connections are protected underneath
 * by IPsec instead (docs/security.md).
 *
 * Memory stays bounded: a read takes from the socket no more ciphertext than
 * the plaintext room it was given (plus one record), so the connection's
 * input budget keeps meaning what it says; what OpenSSL holds besides is at
 * most one record per direction and is given back when idle.
 *
 * Writes: plaintext is encrypted in pieces of at most kWritePiece bytes and
 * reported written only once all of its ciphertext has gone to the socket,
 * so the connection's output queue (and its back-pressure) still reflects
 * what the peer has not taken. Before the handshake ends, plaintext is held
 * by the session and sent when it does.
 */

#include <memory>
#include <vector>

#include "e2/transport.h"
#include "tls/tls_session.h"

namespace pkt_tls {

class tls_channel final : public e2io::channel {
 public:
  static constexpr size_t kWritePiece = size_t{64} << 10;

  tls_channel(std::unique_ptr<e2io::channel> inner, std::shared_ptr<tls_context> ctx);

  int fd() const override { return inner_->fd(); }
  bool preserves_messages() const override { return false; }
  e2io::io_result read(std::span<uint8_t> into) override;
  e2io::io_result write(std::span<iovec const> parts) override;
  void shutdown_write() override;

  // Ciphertext the socket did not take yet (handshake messages, alerts).
  size_t pending_output() const override { return pending_.size() - pending_off_; }
  bool has_pending_output() const { return pending_output() > 0; }
  // Writes what the socket takes of it now.
  e2io::io_result flush_pending() override;
  // The session's error once it failed.
  std::string failure() const override;
  e2io::channel_security security() const override;

  tls_session const& session() const { return session_; }

 private:
  void collect();  // session output into pending_

  std::unique_ptr<e2io::channel> inner_;
  tls_session session_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
  size_t covered_ = 0;  // plaintext whose ciphertext is in pending_
};

}  // namespace pkt_tls

#endif
