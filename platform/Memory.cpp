/*
 * Reads the kernel's estimate from /proc/meminfo and falls back to page count times page size; 0
 * means that neither could be had.
 */
#include "Memory.h"

#include <cstdio>
#include <unistd.h>

namespace quarvel {

std::uint64_t AvailableMemory() {
  if (std::FILE* info = std::fopen("/proc/meminfo", "re")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, info) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    std::fclose(info);
    if (found)
      return static_cast<std::uint64_t>(kib) * 1024;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 for an unknown value, which the cast would turn huge.
  return pages > 0 && pageSize > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) : 0;
}

} // namespace quarvel
