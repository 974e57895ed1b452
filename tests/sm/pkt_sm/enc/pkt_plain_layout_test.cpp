// The block mover picks its way by where the two blocks sit relative to each
// other modulo 4 KiB and by size; every way must give the same bytes. On a
// big-endian host it also turns every uint32 of a record around.

#include "sm/pkt_sm/enc/pkt_plain_layout.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

TEST(MoveRbRecords, SameBytesWhateverThePlacementAndSize)
{
  // Sizes on both sides of the piecewise and in-cache thresholds.
  for (size_t n : {size_t{1}, size_t{7}, size_t{15}, size_t{17}, size_t{129}, size_t{140}}) {
    size_t const bytes = n * pkt_plain::kRbLen;
    std::vector<uint8_t> src_block(bytes + 8192);
    for (size_t i = 0; i < src_block.size(); ++i) src_block[i] = static_cast<uint8_t>(i * 131 + 7);
    // Destination offsets relative to the source modulo 4 KiB: just above,
    // just below, inside the near window and far from it.
    for (size_t ahead : {size_t{0}, size_t{4}, size_t{12}, size_t{63}, size_t{64}, size_t{2048}, size_t{4092}}) {
      for (bool zero : {false, true}) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " ahead=" << ahead << " zero=" << zero);
        uint8_t const* src = src_block.data() + 3;
        // Room for a guard byte on each side of the destination.
        std::vector<uint8_t> dst_block(bytes + 8192 + 2, 0xEE);
        uintptr_t const s = reinterpret_cast<uintptr_t>(src) % 4096;
        uintptr_t const base = reinterpret_cast<uintptr_t>(dst_block.data() + 1);
        size_t const shift = (s + ahead + 4096 - base % 4096) % 4096;
        uint8_t* dst = dst_block.data() + 1 + shift;
        pkt_plain::move_rb_records(dst, src, n, zero);
        EXPECT_EQ(dst[-1], 0xEE);
        EXPECT_EQ(dst[bytes], 0xEE);
        for (size_t i = 0; i < bytes; ++i) {
          size_t const at = i % pkt_plain::kRbLen;
          bool const reserved = at >= pkt_plain::kRbReservedOff;
          // The 31 uint32 values fill offsets 0 to 123 of a record.
          bool const swapped = !pkt_plain::kHostIsWire && at < 124;
          size_t const from = swapped ? (i & ~size_t{3}) + 3 - (i & 3) : i;
          uint8_t const want = (zero && reserved) ? 0 : src[from];
          ASSERT_EQ(dst[i], want) << "byte " << i;
        }
      }
    }
  }
}

}  // namespace
