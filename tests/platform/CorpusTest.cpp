// The public BMP test suite: what our reader does with each of its files.
#include "Bitmap.h"
#include "Errors.h"
#include "TestFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>

namespace quarvel::test {
namespace {

const std::string kCorpus = QUARVEL_CORPUS_DIR;

// Returns sorted names with their folder in front, such as "g/rgb24.bmp", the form kLoads uses. A
// folder that cannot be opened gives an empty list, not an error.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir((kCorpus + "/" + folder).c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp")
        names.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  // readdir promises no order; sorting keeps runs comparable.
  std::sort(names.begin(), names.end());
  return names;
}

class CorpusTest : public testing::Test {
protected:
  void SetUp() override {
    // An empty "g" folder counts as a missing suite, so the tests are skipped rather than failed.
    if (FilesIn("g").empty())
      GTEST_SKIP() << "BMP test suite not found at " << kCorpus;
  }
};

// The files of "g" and "q" that must load. Any other name found there must be refused, so a newly
// supported kind has to be added here.
const std::set<std::string> kLoads{"g/rgb24.bmp",      "g/rgb24pal.bmp",       "g/rgb32.bmp",      "g/rgb32bf.bmp",
                                   "g/rgb32bfdef.bmp", "q/rgb24largepal.bmp",  "q/rgb24lprof.bmp", "q/rgb24prof.bmp",
                                   "q/rgb24prof2.bmp", "q/rgb32fakealpha.bmp", "q/rgb32h52.bmp",   "q/rgb32-xbgr.bmp",
                                   "q/rgba32-1.bmp",   "q/rgba32-2.bmp",       "q/rgba32abf.bmp",  "q/rgba32h56.bmp"};

TEST_F(CorpusTest, GoodAndQuestionableFilesLoadOrAreRefusedAsExpected) {
  const TTempDir dir;
  for (const std::string& name : [] {
         auto all = FilesIn("g");
         const auto q = FilesIn("q");
         all.insert(all.end(), q.begin(), q.end());
         return all;
       }()) {
    SCOPED_TRACE(name);
    const std::string path = kCorpus + "/" + name;
    const auto bytes = ReadFileBytes(path);
    TBitmap bitmap;
    if (kLoads.count(name)) {
      ASSERT_NO_THROW(bitmap.LoadFromFile(path));
      EXPECT_EQ(bitmap.Width(), 127);
      EXPECT_EQ(bitmap.Height(), 64);
      bitmap.SaveToFile(dir.File("copy.bmp"));
      // Palettes, colour profiles and gaps must survive as well, since the copy is compared byte
      // for byte.
      EXPECT_EQ(ReadFileBytes(dir.File("copy.bmp")), bytes);
      continue;
    }
    EXPECT_THROW(bitmap.LoadFromFile(path), EInvalidGraphic);
    // Anything below 24 bits is turned away by the picture check before it is loaded.
    int bits = 0;
    // If the header is too damaged to give a bit count, the refusal above is all there is to
    // check.
    try {
      bits = BitmapBitCount(bytes.data(), bytes.size());
    } catch (const EInvalidGraphic&) {
      continue;
    }
    // These have 24 bits or more and are refused for another reason, so they are exempt from the
    // bit count check. A refused file not named here must have fewer than 24 bits.
    const bool wideButRefused = name == "q/rgb32-111110.bmp" || name == "q/rgb32-7187.bmp" ||
                                name == "q/rgba32-1010102.bmp" || name == "q/rgba32-61754.bmp" ||
                                name == "q/rgba32-81284.bmp" || name == "q/rgb24rle24.bmp" ||
                                name == "q/rgb24jpeg.bmp" || name == "q/rgb24png.bmp" || name == "q/rgba64.bmp";
    if (!wideButRefused) {
      EXPECT_LT(bits, 24);
    }
  }
}

TEST_F(CorpusTest, BadFilesAreRefusedCleanly) {
  const auto bad = FilesIn("b");
  // Without this, a missing "b" folder would let the loop pass with nothing tested.
  ASSERT_FALSE(bad.empty());
  for (const std::string& name : bad) {
    TBitmap bitmap;
    EXPECT_THROW(bitmap.LoadFromFile(kCorpus + "/" + name), EInvalidGraphic) << name;
    // The bitmap was empty before the load, and a refused file must leave nothing behind in it.
    EXPECT_TRUE(bitmap.Empty()) << name;
  }
}

} // namespace
} // namespace quarvel::test
