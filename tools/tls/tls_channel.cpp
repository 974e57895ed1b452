#include "tls/tls_channel.h"

#include <errno.h>

#include <algorithm>
#include <cstring>

namespace pkt_tls {

using e2io::io_result;

namespace {

io_result failed(int err)
{
  io_result r;
  r.k = io_result::kind::failed;
  r.err = err;
  return r;
}

io_result kind_of(io_result::kind k, size_t n = 0)
{
  io_result r;
  r.k = k;
  r.n = n;
  return r;
}

}  // namespace

tls_channel::tls_channel(std::unique_ptr<e2io::channel> inner, std::shared_ptr<tls_context> ctx)
    : inner_(std::move(inner)), session_(std::move(ctx))
{
  collect();  // a client's hello
  flush_pending();
}

void tls_channel::collect()
{
  if (pending_off_ == pending_.size()) {
    pending_.clear();
    pending_off_ = 0;
  }
  session_.take_output(&pending_);
}

io_result tls_channel::flush_pending()
{
  while (pending_off_ < pending_.size()) {
    iovec v{pending_.data() + pending_off_, pending_.size() - pending_off_};
    io_result const r = inner_->write(std::span<iovec const>(&v, 1));
    if (r.k != io_result::kind::ok) return r;
    if (r.n == 0) return kind_of(io_result::kind::again);
    pending_off_ += r.n;
  }
  pending_.clear();
  pending_off_ = 0;
  return kind_of(io_result::kind::ok);
}

io_result tls_channel::read(std::span<uint8_t> into)
{
  // A few socket reads at most per call: the connection comes back for more.
  for (int turn = 0; turn < 4; ++turn) {
    size_t got = 0;
    if (!session_.read(into, &got)) {
      collect();  // the alert, if any, goes out best effort
      flush_pending();
      return failed(EPROTO);
    }
    if (got > 0) return kind_of(io_result::kind::ok, got);
    if (session_.state() == tls_state::closed) return kind_of(io_result::kind::closed);

    // Ciphertext: one record's worth at most, and never more than the room
    // asked for (plaintext is never longer than its ciphertext). With the
    // room of two records or more (the connection asks for 64 KiB) nothing
    // decrypted is left inside the session after a call, where the loop,
    // watching the socket, would not see it.
    uint8_t cipher[16384 + 512];
    size_t const want = std::min(sizeof(cipher), into.size());
    io_result const r = inner_->read(std::span<uint8_t>(cipher, want));
    if (r.k != io_result::kind::ok) {
      if (r.k == io_result::kind::again) flush_pending();
      return r;
    }
    bool const ok = session_.feed(std::span<uint8_t const>(cipher, r.n));
    collect();
    io_result const w = flush_pending();
    if (!ok) return failed(EPROTO);
    if (w.k == io_result::kind::failed) return w;
  }
  return kind_of(io_result::kind::again);
}

io_result tls_channel::write(std::span<iovec const> parts)
{
  if (session_.state() == tls_state::failed) return failed(EPROTO);
  if (session_.state() == tls_state::closed) return failed(EPIPE);
  // The piece of an earlier call is done once its ciphertext has gone, here
  // or by a read that flushed it on the way.
  io_result const r0 = flush_pending();
  if (r0.k != io_result::kind::ok) return r0;
  if (covered_ > 0) {
    size_t const n = covered_;
    covered_ = 0;
    return kind_of(io_result::kind::ok, n);
  }
  // Gather one piece of plaintext from the parts, in order.
  std::vector<uint8_t> piece;
  for (iovec const& v : parts) {
    size_t const take = std::min(v.iov_len, kWritePiece - piece.size());
    auto const* p = static_cast<uint8_t const*>(v.iov_base);
    piece.insert(piece.end(), p, p + take);
    if (piece.size() == kWritePiece) break;
  }
  if (piece.empty()) return kind_of(io_result::kind::ok, 0);
  if (!session_.write(piece)) return failed(EPROTO);
  if (!session_.established()) return kind_of(io_result::kind::ok, piece.size());  // held until the handshake ends
  collect();
  io_result const r = flush_pending();
  if (r.k == io_result::kind::failed) return r;
  if (r.k == io_result::kind::ok) return kind_of(io_result::kind::ok, piece.size());
  // The socket took part of it: the piece counts as written once the rest
  // has gone, at a later call with the same parts.
  covered_ = piece.size();
  return kind_of(io_result::kind::again);
}

std::string tls_channel::failure() const
{
  return session_.state() == tls_state::failed ? session_.error() : std::string();
}

e2io::channel_security tls_channel::security() const
{
  e2io::channel_security s;
  s.secured = true;
  s.established = session_.established();
  s.peer_plaintext = session_.peer_not_tls();
  s.refused_by_peer = session_.refused_by_peer();
  s.own_name = session_.own_cn();
  s.peer_name = session_.peer_cn();
  return s;
}

void tls_channel::shutdown_write()
{
  tls_session& s = session_;
  s.shutdown();
  collect();
  flush_pending();
  inner_->shutdown_write();
}

}  // namespace pkt_tls
