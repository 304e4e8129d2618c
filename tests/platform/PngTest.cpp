// PNG pictures: the public PNG test suite, every chunk kept in its place, and hostile files.
#include "Png.h"
#include "Errors.h"
#include "TestFiles.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <zlib.h>

namespace quarvel::test {
namespace {

const std::string kCorpus = QUARVEL_PNG_CORPUS_DIR;

// The chunks of a PNG file in order: name and contents.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> ChunksOf(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::size_t length =
        std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
    const std::string name(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                           file.begin() + static_cast<std::ptrdiff_t>(at + 8));
    chunks.emplace_back(name, std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                                        file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length)));
    at += 12 + length;
  }
  return chunks;
}

// Every chunk but the pixel data, and IHDR without its interlace byte (a saved picture is not
// interlaced).
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> KeptChunksOf(const std::vector<std::uint8_t>& file) {
  auto chunks = ChunksOf(file);
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> kept;
  for (auto& [name, data] : chunks) {
    if (name == "IDAT")
      continue;
    if (name == "IHDR" && data.size() == 13)
      data[12] = 0;
    kept.emplace_back(name, data);
  }
  return kept;
}

// The file names that the corpus README lists after `heading`.
std::vector<std::string> Listed(const std::string& heading) {
  std::ifstream readme(kCorpus + "/README.md");
  std::string line;
  bool found = false;
  std::vector<std::string> names;
  while (std::getline(readme, line)) {
    if (line.rfind(heading, 0) == 0) {
      found = true;
      continue;
    }
    if (!found)
      continue;
    if (line.empty())
      break;
    std::stringstream words(line);
    for (std::string word; words >> word;) {
      while (!word.empty() && (word.back() == ',' || word.back() == '.'))
        word.pop_back();
      if (word.size() > 4 && word.substr(word.size() - 4) == ".png")
        names.push_back(word);
    }
  }
  return names;
}

std::vector<std::string> AllPngs() {
  std::vector<std::string> names;
  if (DIR* dir = opendir((kCorpus + "/pngsuite").c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".png")
        names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PngCorpusTest, EachFileIsACarrierOrRefusedWithItsReason) {
  const auto all = AllPngs();
  if (all.empty())
    GTEST_SKIP() << "PNG test suite not found at " << kCorpus;
  const auto carriers = Listed("**Carriers");
  const auto invalid = Listed("**Refused, invalid");
  ASSERT_EQ(carriers.size(), 32u);
  ASSERT_EQ(invalid.size(), 14u);
  const TTempDir dir;
  int refused = 0;
  for (const std::string& name : all) {
    SCOPED_TRACE(name);
    const std::string path = kCorpus + "/pngsuite/" + name;
    TPngPicture picture;
    if (std::find(carriers.begin(), carriers.end(), name) != carriers.end()) {
      ASSERT_NO_THROW(picture.LoadFromFile(path));
      // Written back unchanged: the same pixels and every other chunk with its contents, in order.
      picture.SaveToFile(dir.File("out.png"));
      TPngPicture again;
      again.LoadFromFile(dir.File("out.png"));
      EXPECT_EQ(
          std::vector<std::uint8_t>(again.Pixels().FileData(), again.Pixels().FileData() + again.Pixels().FileSize()),
          std::vector<std::uint8_t>(picture.Pixels().FileData(),
                                    picture.Pixels().FileData() + picture.Pixels().FileSize()));
      EXPECT_EQ(KeptChunksOf(ReadFileBytes(dir.File("out.png"))), KeptChunksOf(ReadFileBytes(path)));
    } else if (std::find(invalid.begin(), invalid.end(), name) != invalid.end()) {
      // Damaged: refused as damaged, or for its kind where that is read first (a grey picture).
      try {
        picture.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const EInvalidGraphic& error) {
        EXPECT_STREQ(error.what(), "PNG-Bild ist ungültig");
      } catch (const ECapacityError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Das PNG-Bild ", 0), 0u) << error.what();
      }
    } else {
      ++refused;
      try {
        picture.LoadFromFile(path);
        ADD_FAILURE() << "loaded";
      } catch (const ECapacityError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Das PNG-Bild ", 0), 0u) << error.what();
      }
    }
  }
  EXPECT_EQ(refused, 129);
}

// A PNG file made of the given chunks, with correct CRCs.
std::vector<std::uint8_t> Forge(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& chunks) {
  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& [name, data] : chunks) {
    const auto n = static_cast<std::uint32_t>(data.size());
    file.insert(file.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    std::vector<std::uint8_t> body(name.begin(), name.end());
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    file.insert(file.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                             static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
  }
  return file;
}

std::vector<std::uint8_t> Header(std::uint32_t w, std::uint32_t h, std::uint8_t colour = 2) {
  return {static_cast<std::uint8_t>(w >> 24),
          static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 8),
          static_cast<std::uint8_t>(w),
          static_cast<std::uint8_t>(h >> 24),
          static_cast<std::uint8_t>(h >> 16),
          static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h),
          8,
          colour,
          0,
          0,
          0};
}

std::vector<std::uint8_t> Deflated(const std::vector<std::uint8_t>& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> out(size);
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

TEST(PngTest, HostileFilesAreRefusedQuickly) {
  const TTempDir dir;
  // Two rows of two RGB pixels, each row starting with filter byte 0.
  const std::vector<std::uint8_t> pixels{0, 1, 2, 3, 4, 5, 6, 0, 7, 8, 9, 10, 11, 12};
  const auto good = Forge({{"IHDR", Header(2, 2)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}});
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> File;
  };
  auto badCrc = good;
  badCrc[good.size() - 20] ^= 1; // inside the IDAT chunk
  const std::vector<TCase> cases{
      {"huge dimensions", Forge({{"IHDR", Header(0x7FFFFFFF, 0x7FFFFFFF)}, {"IDAT", Deflated(pixels)}, {"IEND", {}}})},
      {"bad CRC", badCrc},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 20)},
      {"no pixel data", Forge({{"IHDR", Header(2, 2)}, {"IEND", {}}})},
      // A megabyte of zeros where 14 bytes belong: read no further than the picture needs.
      {"zlib bomb",
       Forge({{"IHDR", Header(2, 2)}, {"IDAT", Deflated(std::vector<std::uint8_t>(1 << 26, 0))}, {"IEND", {}}})},
      {"signature only", std::vector<std::uint8_t>(good.begin(), good.begin() + 8)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFileBytes(dir.File("x.png"), c.File);
    TPngPicture picture;
    const auto start = std::chrono::steady_clock::now();
    try {
      picture.LoadFromFile(dir.File("x.png"));
      // A bomb may be read as the picture it starts with, no more.
      EXPECT_EQ(std::string(c.Name), "zlib bomb");
      EXPECT_EQ(picture.Pixels().FileSize(), 12u);
    } catch (const EInvalidGraphic& error) {
      EXPECT_STREQ(error.what(), "PNG-Bild ist ungültig");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  TPngPicture picture;
  WriteFileBytes(dir.File("ok.png"), good);
  picture.LoadFromFile(dir.File("ok.png"));
  EXPECT_EQ(picture.Pixels().GetPixel(1, 0), 0x060504u); // red in the lowest byte
  EXPECT_EQ(picture.Pixels().GetPixel(0, 1), 0x090807u);
  EXPECT_THROW(picture.Pixels().SaveToFile(dir.File("as.bmp")), EInvalidGraphic);
}

} // namespace
} // namespace quarvel::test
