// The unit tests' side of port/secure_memory.h: blocks from the C
// heap, wiped when released, and allocations that can be made to fail.
#pragma once

#include <cstddef>

namespace quendrax::fake {

// The next `count` allocateExcluded calls of exactly `size` bytes give
// null (a record that cannot be allocated). Replaces what was set for
// that size before.
void failExcludedAllocations(std::size_t size, int count);

// How many of those failures are still to come for `size`.
int excludedFailuresLeft(std::size_t size);

}  // namespace quendrax::fake
