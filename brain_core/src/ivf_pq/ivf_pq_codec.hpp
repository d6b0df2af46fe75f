// The binary form of an IVF-PQ index inside the semantic state file (record encoding: little-endian
// fixed-width values, a u64 count before every list, fields in order, no names or tags).
#pragma once

#include <cstddef>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/result.hpp"
#include "ivf_pq/ivf_pq.hpp"

namespace brain_core {

// The exact number of bytes encode_ivfpq_index appends.
size_t ivfpq_encoded_size(const IVFPQIndex& index);

// Appends the encoded index to `out` (reserving room for it first).
void encode_ivfpq_index(const IVFPQIndex& index, Bytes& out);

// The encoding's parts around the lists and the codes, for a writer that streams those itself
// (encode_ivfpq_index writes the same parts): the centroids, then the lists (u64 count, then per list
// its u64 length and positions), then the quantizers (nlist to dsub, the codebooks among them), then
// the codes (u64 count, then per code its u64 length and bytes).
void encode_ivfpq_centroids(CodecWriter& w, const IVFPQIndex& index);
void encode_ivfpq_quantizers(CodecWriter& w, const IVFPQIndex& index);

// Reads one encoded index from the front of `input` and advances `input` past it; bytes after it are
// left for the caller. Fails, producing nothing, on a truncated record or on a count that cannot fit
// in the bytes that remain (checked before anything is allocated for it). The result's shapes are as
// the bytes say: check them with ivfpq_shape_error before trusting them.
Result<IVFPQIndex> decode_ivfpq_index(ByteView& input);

}  // namespace brain_core
