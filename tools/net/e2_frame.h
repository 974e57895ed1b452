#ifndef PKT_SM_E2_FRAME_H
#define PKT_SM_E2_FRAME_H

/*
 * How one E2 message travels between the agent and the RIC programs: a
 * fixed 24-byte header followed by the message's parts, back to back, each
 * exactly as a face produced it.
 *
 *   offset  width  field
 *   0       2      magic, the bytes 'E' '2'
 *   2       1      version, 1
 *   3       1      message type (e2_msg_type below)
 *   4       4      length of part 0, little-endian
 *   8       4      length of part 1
 *   12      4      length of part 2
 *   16      4      length of part 3
 *   20      4      length of part 4
 *   24      ...    part 0, then part 1, ... (no padding)
 *
 * Each type names the parts it uses (kind_of below); the lengths of the
 * others must be 0. Two parts have a fixed size: the RAN function's id and
 * revision at E2 setup (4 bytes) and a subscription's request id (4 bytes).
 * The parts of a frame are, each and together, at most a cap (16 MiB by
 * default), so a receiver never holds more than header + cap for one peer.
 *
 * The decoder reads only what it is given and allocates nothing: its frame
 * is a set of views into the caller's bytes.
 */

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace e2net {

inline constexpr uint8_t kFrameMagic0 = 'E';
inline constexpr uint8_t kFrameMagic1 = '2';
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderLen = 24;
inline constexpr size_t kFrameParts = 5;
inline constexpr size_t kDefaultPartCap = size_t{16} << 20;

enum class e2_msg_type : uint8_t {
  // agent -> RIC. Parts: node id, RAN function id and revision (two
  // little-endian uint16), short name, OID, definition.
  setup_request = 1,
  // RIC -> agent. No parts.
  setup_response = 2,
  // RIC -> agent. Part 0: the reason, text.
  setup_failure = 3,
  // RIC -> agent. Parts: request id (little-endian uint32), event trigger,
  // action definition.
  subscription_request = 4,
  // agent -> RIC. Parts: header, message, call process id.
  indication = 5,
  // RIC -> agent. Parts: header, message.
  control_request = 6,
  // agent -> RIC. Part 0: the outcome.
  control_outcome = 7,
};

// The name of a type for log lines; "unknown" for anything else.
char const* e2_msg_type_name(e2_msg_type t);

struct e2_frame {
  e2_msg_type type{};
  std::span<uint8_t const> part[kFrameParts];  // views into the decoded bytes
  size_t size = 0;                             // header + parts: what to consume
};

enum class decode_status { need_more, frame, bad_frame };

struct decode_result {
  decode_status status = decode_status::need_more;
  // need_more: the bytes the frame needs in total, once its header is known
  // (else kFrameHeaderLen).
  size_t needed = kFrameHeaderLen;
  char const* reason = nullptr;  // bad_frame: why, a static string
};

// Decodes the frame at the front of bytes. A frame is reported only when all
// of it is present; a bad header is reported as soon as the header is, so a
// receiver never waits for the body of a frame it will refuse. Everything
// the header promises is checked before a frame is reported, so its parts
// are exactly the announced lengths.
decode_result decode_e2_frame(std::span<uint8_t const> bytes, e2_frame* out, size_t part_cap = kDefaultPartCap);

// Appends the frame of type t with the given parts (at most kFrameParts;
// missing ones are empty) to out. The parts must suit the type (the check
// stops the process otherwise: a program never sends what its peer would
// refuse).
void encode_e2_frame(e2_msg_type t, std::span<std::span<uint8_t const> const> parts, std::vector<uint8_t>* out,
                     size_t part_cap = kDefaultPartCap);

// The same, from a list.
inline void encode_e2_frame(e2_msg_type t, std::initializer_list<std::span<uint8_t const>> parts,
                            std::vector<uint8_t>* out, size_t part_cap = kDefaultPartCap)
{
  encode_e2_frame(t, std::span<std::span<uint8_t const> const>(parts.begin(), parts.size()), out, part_cap);
}

}  // namespace e2net

#endif
