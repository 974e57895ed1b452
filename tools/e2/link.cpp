/*
 * Holds the link's steps that need no host type: teardown, queueing one encoded PDU, and switching
 * EPOLLOUT as flush() finds the socket blocked or drained.
 */
#include "e2/link.h"

#include <utility>
#include <vector>

#include "e2/session/session_common.h"

namespace e2io {

static_assert(link::kNoDeadline == e2sess::no_deadline, "the link reads the sessions' deadlines");

// conn_ is declared before local_ and remote_, so its descriptor exists when the addresses are
// read.
link::link(loop& l, std::unique_ptr<channel> ch, link_options const& o, memory_budget* budget, capture* cap,
           e2ap::decode_result* decoded)
    : loop_(l), conn_(std::move(ch), o.limits, budget), o_(o), cap_(cap), decoded_(decoded),
      local_(local_address(conn_.fd())), remote_(peer_address(conn_.fd()))
{
}

link::~link() { close(); }

void link::close()
{
  if (ended_) return;
  ended_ = true;
  loop_.cancel(deadline_);
  loop_.cancel(linger_);
  if (watched_) loop_.remove(conn_.fd());
  watched_ = false;
}

link::queue_result link::queue(e2ap::pdu const& m)
{
  std::vector<uint8_t> b;
  if (!e2ap::encode(m, b)) return not_encoded;
  // Recording precedes send(), which moves b away; a PDU refused as over_cap is therefore captured
  // too.
  if (cap_ != nullptr) cap_->record(local_, remote_, b);
  return conn_.send(std::move(b)) ? queued : over_cap;
}

void link::watch_output(bool want)
{
  // An epoll_ctl call is spent only on a change.
  if (want == watching_out_) return;
  watching_out_ = want;
  if (watched_) loop_.modify(conn_.fd(), EPOLLIN | (want ? EPOLLOUT : 0u));
}

}  // namespace e2io
