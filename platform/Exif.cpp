#include "Exif.h"

namespace quarvel {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3; // an unsigned 16-bit value, kept in the entry itself
constexpr std::size_t kTiffHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;

// A TIFF structure says in its first two bytes in which order its numbers are written.
struct TReader {
  const std::uint8_t* Data;
  bool BigEndian;
  std::uint16_t U16(std::size_t at) const {
    return static_cast<std::uint16_t>(BigEndian ? Data[at] << 8 | Data[at + 1] : Data[at + 1] << 8 | Data[at]);
  }
  std::uint32_t U32(std::size_t at) const {
    const std::uint32_t high = U16(at), low = U16(at + 2);
    return BigEndian ? high << 16 | low : low << 16 | high;
  }
};

} // namespace

int ExifOrientation(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kTiffHeaderBytes)
    return kExifAsStored;
  const bool intel = data[0] == 'I' && data[1] == 'I';
  const bool motorola = data[0] == 'M' && data[1] == 'M';
  if (!intel && !motorola)
    return kExifAsStored;
  const TReader read{data, motorola};
  if (read.U16(2) != 42)
    return kExifAsStored;
  // The first directory: a count of entries, then the entries; none may lie beyond the bytes.
  const std::uint64_t directory = read.U32(4);
  if (directory < kTiffHeaderBytes || directory + 2 > size)
    return kExifAsStored;
  const std::uint64_t count = read.U16(static_cast<std::size_t>(directory));
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint64_t entry = directory + 2 + index * kEntryBytes;
    if (entry + kEntryBytes > size)
      break;
    const auto at = static_cast<std::size_t>(entry);
    if (read.U16(at) != kOrientationTag)
      continue;
    if (read.U16(at + 2) != kShortType || read.U32(at + 4) != 1)
      return kExifAsStored;
    const int value = read.U16(at + 8);
    return value >= 1 && value <= 8 ? value : kExifAsStored;
  }
  return kExifAsStored;
}

} // namespace quarvel
