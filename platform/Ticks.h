#pragma once

#include <cstdint>

namespace quarvel {

// Milliseconds since an arbitrary start, as a 32-bit count that wraps after 2^32.
std::uint32_t GetTickCount();

} // namespace quarvel
