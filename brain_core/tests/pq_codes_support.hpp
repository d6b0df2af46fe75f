// PQ codes as byte vectors, so tests compare them with gtest's matchers.
#pragma once

#include <vector>

#include "core/bytes.hpp"
#include "ivf_pq/pq_codes.hpp"

namespace brain_core {

inline Bytes code_of(const PQCodes& codes, size_t p) {
  const ByteView code = codes[p];
  return Bytes(code.begin(), code.end());
}

inline std::vector<Bytes> codes_of(const PQCodes& codes) {
  std::vector<Bytes> out;
  for (size_t p = 0; p < codes.size(); ++p) out.push_back(code_of(codes, p));
  return out;
}

}  // namespace brain_core
