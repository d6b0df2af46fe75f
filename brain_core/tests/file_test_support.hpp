// Whole files read and written by the core tests, failing the test on an error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "core/bytes.hpp"
#include "core/file_io.hpp"

namespace brain_core {

inline Bytes file_bytes(const std::filesystem::path& p) {
  auto r = read_file(p);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Bytes{};
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  ASSERT_TRUE(write_file_atomic(p, b).ok());
}

}  // namespace brain_core
