// How much memory the machine can give a run, for work that must hold a whole picture: refused
// before it starts rather than ended by the system halfway.
#pragma once

#include <cstdint>

namespace quarvel {

// The bytes that can be had now without swapping: the system's own estimate (MemAvailable in
// /proc/meminfo), or, where it gives none, the machine's physical memory.
std::uint64_t AvailableMemory();

} // namespace quarvel
