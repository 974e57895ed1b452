#ifndef PKT_SM_TEST_E2AP_PEER_H
#define PKT_SM_TEST_E2AP_PEER_H

// A raw E2AP peer on a loopback socket, for tests that play a node the real
// agent would never be: PDUs through the codec with the TCP length prefix,
// a setup under any identity, indications at any pace with any time stamp.
// Every wait is bounded.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "e2ap/e2ap_codec.h"
#include "e2ap/e2ap_node_id.h"
#include "sm/pkt_sm/enc/pkt_enc_plain.h"
#include "tools/support/deploy_support.h"

namespace deploy {

class e2ap_peer {
 public:
  explicit e2ap_peer(int port) : fd_(connect_loopback(port)) {}
  ~e2ap_peer()
  {
    if (fd_ >= 0) close(fd_);
  }
  e2ap_peer(e2ap_peer const&) = delete;
  e2ap_peer& operator=(e2ap_peer const&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(e2ap::pdu const& p)
  {
    std::vector<uint8_t> body;
    if (!e2ap::encode(p, body)) return false;
    std::vector<uint8_t> wire(4);
    uint32_t const n = htonl(static_cast<uint32_t>(body.size()));
    memcpy(wire.data(), &n, 4);
    wire.insert(wire.end(), body.begin(), body.end());
    return send_all(fd_, wire);
  }

  // The next PDU within timeout_ms; empty on a time-out, a close or bytes
  // that do not decode (closed() then tells the close).
  std::optional<e2ap::pdu> recv(int timeout_ms)
  {
    int64_t const end = now_ms() + timeout_ms;
    for (;;) {
      if (in_.size() >= 4) {
        uint32_t n;
        memcpy(&n, in_.data(), 4);
        n = ntohl(n);
        if (in_.size() >= 4 + size_t{n}) {
          e2ap::decode_result r = e2ap::decode(std::span<uint8_t const>(in_.data() + 4, n));
          in_.erase(in_.begin(), in_.begin() + 4 + n);
          if (r.status != e2ap::decode_status::ok) return std::nullopt;
          return std::move(r.msg);
        }
      }
      int64_t const left = end - now_ms();
      if (left <= 0 || closed_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[65536];
      ssize_t const got = recv_some(buf, sizeof(buf));
      if (got <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      in_.insert(in_.end(), buf, buf + got);
    }
  }
  // Whether the RIC closed the connection (read until then, at most timeout_ms).
  bool wait_closed(int timeout_ms)
  {
    int64_t const end = now_ms() + timeout_ms;
    while (!closed_ && now_ms() < end) recv(static_cast<int>(std::max<int64_t>(end - now_ms(), 1)));
    return closed_;
  }

  static e2ap::e2setup_request setup_request(std::string const& node_text)
  {
    e2ap::e2setup_request req;
    req.transaction_id = 1;
    req.node = e2ap::parse_node_id(node_text).value_or(e2ap::global_e2node_id{});
    e2ap::ran_function_item f;
    f.id = 149;
    f.revision = 1;
    f.oid = "1.3.6.1.4.1.53148.1.1.2.149";
    f.definition = {'E', '2', 'S', 'M', '-', 'P', 'K', 'T'};
    req.functions.push_back(f);
    e2ap::component_config_addition c;
    c.iface = e2ap::component_interface::ng;
    c.id.kind = e2ap::component_interface::ng;
    c.id.name = "amf";
    c.request_part = {1};
    c.response_part = {1};
    req.components.push_back(c);
    return req;
  }

  // Sets up as node_text and accepts the subscription that follows. The
  // answer to the setup in *setup_answer when given.
  bool set_up(std::string const& node_text, e2ap::pdu* setup_answer = nullptr, int timeout_ms = 5000)
  {
    if (!send(setup_request(node_text))) return false;
    std::optional<e2ap::pdu> a = recv(timeout_ms);
    if (!a) return false;
    if (setup_answer != nullptr) *setup_answer = *a;
    if (!std::holds_alternative<e2ap::e2setup_response>(*a)) return false;
    std::optional<e2ap::pdu> s = recv(timeout_ms);
    if (!s || !std::holds_alternative<e2ap::ric_subscription_request>(*s)) return false;
    auto const& sub = std::get<e2ap::ric_subscription_request>(*s);
    request_ = sub.request;
    e2ap::ric_subscription_response resp;
    resp.request = sub.request;
    resp.ran_function = sub.ran_function;
    resp.admitted.push_back(sub.actions.at(0).id);
    return send(resp);
  }

  // One indication of the subscription: `bearers` records (distinct rnti),
  // stamped tstamp.
  bool indicate(uint32_t bearers, int64_t tstamp)
  {
    pkt_ind_hdr_t hdr{};
    byte_array_t h = pkt_enc_ind_hdr_plain(&hdr);
    pkt_ind_msg_t m{};
    m.len = bearers;
    m.tstamp = tstamp;
    std::vector<pkt_radio_bearer_stats_t> rb(bearers);
    for (uint32_t i = 0; i < bearers; ++i) {
      rb[i] = pkt_radio_bearer_stats_t{};
      rb[i].rnti = next_rnti_ + i;
      rb[i].rbid = 1;
      rb[i].txpdu_bytes = 1000 * (i + 1);
    }
    m.rb = rb.data();
    byte_array_t b = pkt_enc_ind_msg_plain(&m);
    e2ap::ric_indication ind;
    ind.request = request_;
    ind.ran_function = 149;
    ind.action_id = 1;
    ind.sn = static_cast<uint16_t>(sn_++);
    ind.header.assign(h.buf, h.buf + h.len);
    ind.message.assign(b.buf, b.buf + b.len);
    free_byte_array(h);
    free_byte_array(b);
    return send(ind);
  }
  // Bearers of later indications get new ids: a node that invents bearers.
  void shift_bearers(uint32_t by) { next_rnti_ += by; }

 private:
  ssize_t recv_some(uint8_t* buf, size_t n)
  {
    for (;;) {
      ssize_t const got = ::recv(fd_, buf, n, 0);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  int fd_;
  bool closed_ = false;
  std::vector<uint8_t> in_;
  e2ap::ric_request_id request_{};
  uint32_t sn_ = 0;
  uint32_t next_rnti_ = 1;
};

}  // namespace deploy

#endif
