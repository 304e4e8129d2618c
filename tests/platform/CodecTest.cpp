// The codecs' table: a format that carries another format's rows writes the same carrier a block
// at a time as whole.
#include "Codec.h"

#include "Jpeg.h"
#include "MemoryFiles.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::test {
namespace {

// A photo's carrier streamed by the walk (rows in two pieces) is the one saved whole, byte for
// byte, with the photo's metadata where the format keeps it; nothing reaches the file before the
// first rows.
TEST(RowsCarrier, WritesTheSameCarrierStreamedAsWhole) {
  TJpegPicture photo;
  photo.LoadFromFile(std::string(QUARVEL_FIXTURES_DIR) + "/pil-exif-icc-xmp.jpg");
  const TBitmap& rows = photo.Pixels();
  int carriers = 0;
  for (const TPictureCodec* codec : PictureCodecs()) {
    const TRowsCarrier* carrier = codec->RowsCarrier();
    if (carrier == nullptr)
      continue;
    ++carriers;
    SCOPED_TRACE(std::string(carrier->Format().Extension));
    TMemoryOutput streamed;
    const std::unique_ptr<TOutput> writer = carrier->Writer(streamed, rows.Layout(), photo.Metadata());
    EXPECT_TRUE(streamed.Bytes().empty());
    const std::size_t half = rows.FileSize() / 2;
    writer->WriteBuffer(rows.FileData(), half);
    writer->WriteBuffer(rows.FileData() + half, rows.FileSize() - half);
    writer->Commit();
    EXPECT_TRUE(streamed.Committed());

    const TTempDir dir;
    carrier->Save(dir.File("whole"), rows, photo.Metadata(), {});
    EXPECT_EQ(streamed.Bytes(), ReadFileBytes(dir.File("whole")));
  }
  EXPECT_GE(carriers, 2); // PNG and BMP at least
}

} // namespace
} // namespace quarvel::test
