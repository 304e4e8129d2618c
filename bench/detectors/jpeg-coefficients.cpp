// Writes a JPEG photo's quantised DCT coefficients, as Quarvel reads them, for the detector
// check's Python scripts (jpeg_detect.py reads them with numpy).
//
//   jpeg-coefficients PHOTO.jpg OUT.bin      (OUT.bin "-": standard output)
//   jpeg-coefficients --replace PHOTO.jpg IN.bin OUT.jpg
//
// OUT.bin, little-endian: "QJC1", then uint32 width, height and number of components; per
// component int32 width and height in blocks, then its coefficients as int16, 64 a block in
// natural order (row by row within the block), blocks row by row. The quantisation tables
// the scripts take from Pillow, which reads them from the same file.
//
// --replace writes PHOTO.jpg again with the coefficients of IN.bin (a file as above, of the same
// photo): the detectors' self-test changes coefficients in numpy the way known methods do and
// needs them as a JPEG file. Everything but the coefficients stays as it was.
#include "Jpeg.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

bool Put(std::FILE* f, const void* data, std::size_t size) { return std::fwrite(data, 1, size, f) == size; }

bool PutU32(std::FILE* f, std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  return Put(f, b, 4);
}

bool GetU32(std::FILE* f, std::uint32_t& v) {
  std::uint8_t b[4];
  if (std::fread(b, 1, 4, f) != 4)
    return false;
  v = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  return true;
}

// Reads IN.bin into the photo's components; false when it is not a dump of this photo.
bool ReadDump(const char* path, quarvel::TJpegCoefficients& photo) {
  std::FILE* in = std::fopen(path, "rb");
  if (!in)
    return false;
  char magic[4];
  std::uint32_t w = 0, h = 0, n = 0;
  bool ok = std::fread(magic, 1, 4, in) == 4 && std::string(magic, 4) == "QJC1" && GetU32(in, w) && GetU32(in, h) &&
            GetU32(in, n) && w == photo.Width() && h == photo.Height() && n == photo.Planes().size();
  for (quarvel::TCoefficientPlane& c : photo.Planes()) {
    std::uint32_t bw = 0, bh = 0;
    ok = ok && GetU32(in, bw) && GetU32(in, bh) && bw == std::uint32_t(c.WidthInBlocks) &&
         bh == std::uint32_t(c.HeightInBlocks);
    if (!ok)
      break;
    std::vector<std::uint8_t> raw(c.Coefficients.size() * 2);
    ok = std::fread(raw.data(), 1, raw.size(), in) == raw.size();
    for (std::size_t i = 0; ok && i < c.Coefficients.size(); ++i) {
      const auto v = std::int16_t(std::uint16_t(raw[2 * i] | raw[2 * i + 1] << 8));
      ok = v >= -1023 && v <= 1023;
      c.Coefficients[i] = v;
    }
  }
  std::fclose(in);
  return ok;
}

int Replace(const char* photoPath, const char* dumpPath, const char* outPath) {
  const quarvel::TBytes file = quarvel::ReadJpegFile(photoPath);
  quarvel::TJpegCoefficients photo;
  photo.LoadFromMemory(file.data(), file.size());
  if (!ReadDump(dumpPath, photo)) {
    std::fprintf(stderr, "%s is no coefficient file of %s (or a value is beyond -1023 to 1023)\n", dumpPath, photoPath);
    return 1;
  }
  const std::vector<std::uint8_t> bytes = photo.Save();
  std::FILE* out = std::fopen(outPath, "wb");
  const bool ok = out && Put(out, bytes.data(), bytes.size());
  if (!out || std::fclose(out) != 0 || !ok) {
    std::fprintf(stderr, "cannot write %s\n", outPath);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const bool replace = argc == 5 && std::string(argv[1]) == "--replace";
  if (argc != 3 && !replace) {
    std::fprintf(stderr, "usage: jpeg-coefficients PHOTO.jpg OUT.bin\n"
                         "       jpeg-coefficients --replace PHOTO.jpg IN.bin OUT.jpg\n");
    return 2;
  }
  try {
    if (replace)
      return Replace(argv[2], argv[3], argv[4]);
    const quarvel::TBytes file = quarvel::ReadJpegFile(argv[1]);
    quarvel::TJpegCoefficients photo;
    photo.LoadFromMemory(file.data(), file.size());
    const bool toStdout = std::string(argv[2]) == "-";
    std::FILE* out = toStdout ? stdout : std::fopen(argv[2], "wb");
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
    bool ok = Put(out, "QJC1", 4) && PutU32(out, photo.Width()) && PutU32(out, photo.Height()) &&
              PutU32(out, std::uint32_t(photo.Planes().size()));
    for (const quarvel::TCoefficientPlane& c : photo.Planes()) {
      ok = ok && PutU32(out, std::uint32_t(c.WidthInBlocks)) && PutU32(out, std::uint32_t(c.HeightInBlocks));
      for (std::int16_t v : c.Coefficients) {
        const auto u = std::uint16_t(v);
        const std::uint8_t b[2] = {std::uint8_t(u), std::uint8_t(u >> 8)};
        ok = ok && Put(out, b, 2);
      }
    }
    ok = (toStdout ? std::fflush(out) == 0 : std::fclose(out) == 0) && ok;
    if (!ok) {
      std::fprintf(stderr, "cannot write %s\n", argv[2]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
