/*
 * Each call handles a whole payload as a single zstd frame, using two contexts that are created
 * with the codec and freed with it. Compression reserves the library's worst-case bound and trims
 * it afterwards. Decompression streams into a buffer that grows by doubling, and requires output
 * length, frame end and input end to agree.
 */
#include "archive/zstd_codec.hpp"

#include <zstd.h>

#include <algorithm>
#include <string>

namespace brain_core {

namespace {
ZSTD_CCtx* cctx(void* p) { return static_cast<ZSTD_CCtx*>(p); }
ZSTD_DCtx* dctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }
constexpr size_t kFirstOutputBytes = 64 * 1024;
}  // namespace

ZstdCodec::ZstdCodec() : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {}

ZstdCodec::~ZstdCodec() {
  ZSTD_freeCCtx(cctx(cctx_));
  ZSTD_freeDCtx(dctx(dctx_));
}

std::optional<Bytes> ZstdCodec::compress(ByteView input, int level) {
  // Context creation can fail and leave null, so each direction tests its own context.
  if (cctx_ == nullptr) return std::nullopt;
  Bytes out(ZSTD_compressBound(input.size()));
  size_t n = ZSTD_compressCCtx(cctx(cctx_), out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

Result<Bytes> ZstdCodec::decompress(ByteView frame, uint64_t expected_size) {
  if (dctx_ == nullptr) return fail("zstd: no decompression context");
  // A call that failed midway leaves the context inside its frame; the reset makes the next call
  // start at a frame header.
  ZSTD_DCtx_reset(dctx(dctx_), ZSTD_reset_session_only);
  // One byte of room beyond the expected size shows a frame that holds more.
  const uint64_t limit = expected_size + 1;
  // A 1,000-byte frame expected to hold 1,000,000 bytes starts with 65,536; full buffers double
  // until capped at 1,000,001.
  Bytes out(static_cast<size_t>(std::min<uint64_t>(limit, std::max<uint64_t>(kFirstOutputBytes, 4 * frame.size()))));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  for (;;) {
    size_t r = ZSTD_decompressStream(dctx(dctx_), &o, &in);
    if (ZSTD_isError(r)) return fail(std::string("zstd decompression failed: ") + ZSTD_getErrorName(r));
    if (o.pos > expected_size) return fail("zstd frame holds more than the recorded content length");
    if (r == 0) break;  // the frame is complete
    if (o.pos == o.size) {
      // Grow only as output actually arrives, never past the limit.
      out.resize(static_cast<size_t>(std::min<uint64_t>(limit, 2 * static_cast<uint64_t>(out.size()))));
      // The resize may move the storage, so the pointer is renewed, while o.pos stays valid as an
      // offset.
      o.dst = out.data();
      o.size = out.size();
    } else if (in.pos == in.size) {
      return fail("zstd frame is truncated");
    }
  }
  if (in.pos != in.size) return fail("zstd payload has bytes after its frame");
  if (o.pos != expected_size) return fail("zstd frame holds less than the recorded content length");
  out.resize(o.pos);
  return out;
}

}  // namespace brain_core
