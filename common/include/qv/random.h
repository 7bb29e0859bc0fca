// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>

namespace qv {

// Fills `size` bytes; false when the system source fails.
bool secure_random(void* out, std::size_t size);

}  // namespace qv
