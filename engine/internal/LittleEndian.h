// Numbers in the formats Quarvel writes (the protected container, the keyed mode) are
// little-endian, whatever the machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel {

template <class T> void PutLittle(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T> T GetLittle(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = static_cast<T>(value << 8 | at[i]);
  return value;
}

} // namespace quarvel
