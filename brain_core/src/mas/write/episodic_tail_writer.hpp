// The writer of a crash start's episodic tail (mas/state/episodic_tail.hpp):
// it moves the tail's memories into the episodic store a chunk at a time.
#pragma once

#include <cstddef>
#include <functional>

namespace brain_core {

struct MasEngine;

// Writes the tail into the episodic store a chunk at a time until it is
// empty, or until `stop` (asked between chunks) says so. How many memories
// left the tail.
size_t mas_write_episodic_tail(MasEngine& engine, const std::function<bool()>& stop = {});

// Empties the tail without writing it.
void mas_drop_episodic_tail(MasEngine& engine);

}  // namespace brain_core
