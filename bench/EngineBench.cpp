// Throughput of the hiding engine and of the BMP layer, with Google Benchmark.
//
//   quarvel-bench                      payloads of 1 KB, 1 MB and 10 MB (a few minutes at most)
//   quarvel-bench --big                also 100 MB payloads (pictures up to 1.2 GB; needs ~4 GB)
//   quarvel-bench --benchmark_filter=Extract/24bit/square
//
// Every picture is just large enough for its payload (42 + 3 x payload pixels): "square" as
// near a square as whole rows allow, "tall" one pixel wide, "wide" one pixel high. The
// engine's figures count payload bytes, so bytes_per_second is MB/s of hidden file; the load
// and save figures count the picture file's bytes. Times are wall-clock times, since reading
// and writing files are part of the work. Hide, HideInPlace and Extract work on pictures in
// memory (as the window does); FileHide and FileExtract go from file to file a block at a time
// (as the command line does), picture files included. Runs that write a picture file start with
// the disk synced, as in bench/e2e.
#include "Bitmap.h"
#include "CarrierBlocks.h"
#include "CarrierWalk.h"
#include "ColumnLayout.h"
#include "Jpeg.h"
#include "MatrixEmbedding.h"
#include "Picture.h"
#include "Png.h"
#include "Protected.h"
#include "UKManage.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quarvel;

enum class TShape { square, tall, wide };

const char* ShapeName(TShape shape) {
  switch (shape) {
  case TShape::square: return "square";
  case TShape::tall: return "tall";
  case TShape::wide: return "wide";
  }
  return "?";
}

struct TCase {
  int Bits;
  TShape Shape;
  std::int64_t Payload;

  std::string Name() const {
    const char* units[] = {"B", "KB", "MB"};
    std::int64_t value = Payload;
    int unit = 0;
    while (unit < 2 && value % 1000 == 0 && value >= 1000) {
      value /= 1000;
      ++unit;
    }
    return std::to_string(Bits) + "bit/" + ShapeName(Shape) + "/" + std::to_string(value) + units[unit];
  }
};

// Width and height of the smallest picture of this shape that holds `payload` bytes.
std::pair<int, int> PictureSize(TShape shape, std::int64_t payload) {
  const auto pixels =
      static_cast<std::int64_t>(column::PixelsOf(kCarrierHeaderBytes + static_cast<std::uint64_t>(payload)));
  switch (shape) {
  case TShape::tall: return {1, static_cast<int>(pixels)};
  case TShape::wide: return {static_cast<int>(pixels), 1};
  case TShape::square: break;
  }
  auto width = static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(pixels))));
  const std::int64_t height = (pixels + width - 1) / width;
  return {static_cast<int>(width), static_cast<int>(height)};
}

// Fills a buffer with reproducible noise, quickly (splitmix64).
void FillNoise(std::uint8_t* out, std::size_t count, std::uint64_t seed) {
  std::uint64_t state = seed;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    std::memcpy(out + i, &z, 8);
  }
  for (; i < count; ++i)
    out[i] = static_cast<std::uint8_t>(i * 131 + seed);
}

TBitmap NoisePicture(int width, int height, int bits, std::uint64_t seed) {
  TBitmap picture(width, height, bits == 32 ? TPixelFormat::pf32bit : TPixelFormat::pf24bit);
  // The constructor stores the rows bottom-up, so the last screen row starts the pixel area.
  const auto stride = static_cast<std::size_t>(-picture.LineStep());
  FillNoise(picture.MutableScanLine(height - 1), stride * static_cast<std::size_t>(height), seed);
  return picture;
}

class TScratch {
public:
  TScratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarvel-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
      throw std::runtime_error("cannot create a scratch folder");
    FPath = name.data();
  }
  ~TScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
  std::string FPath;
};

TScratch& Scratch() {
  static TScratch scratch;
  return scratch;
}

// The inputs of one case, made once and kept while the benchmarks of that case run.
struct TInputs {
  TCase Case{};
  std::string PayloadPath;
  std::optional<TBitmap> Picture;
  std::optional<TBitmap> Carrier;
};

TInputs& Inputs(const TCase& c) {
  static TInputs inputs;
  if (inputs.Picture && inputs.Case.Bits == c.Bits && inputs.Case.Shape == c.Shape && inputs.Case.Payload == c.Payload)
    return inputs;
  inputs.Picture.reset();
  inputs.Carrier.reset();
  inputs.Case = c;
  const auto [width, height] = PictureSize(c.Shape, c.Payload);

  inputs.PayloadPath = Scratch().File("payload.bin");
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(c.Payload));
  FillNoise(payload.data(), payload.size(), static_cast<std::uint64_t>(c.Payload) * 7 + 1);
  std::ofstream(inputs.PayloadPath, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));

  inputs.Picture =
      NoisePicture(width, height, c.Bits, static_cast<std::uint64_t>(width) * 31 + static_cast<std::uint64_t>(height));
  KManage engine;
  engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
    inputs.Carrier = std::move(*result);
  };
  engine.HideFile(inputs.PayloadPath, *inputs.Picture);
  return inputs;
}

// A run that writes a whole picture file starts without the previous one and with the disk
// synced, outside the timing: otherwise the kernel slows the writer down once the disk falls
// behind, and the figure would be the disk's.
void ForgetWritten(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  ::unlink(path.c_str());
  ::sync();
  state.ResumeTiming();
}

void CountPayload(benchmark::State& state, const TCase& c) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * c.Payload);
  state.counters["payload_bytes"] = static_cast<double>(c.Payload);
}

// The hide as the window does it: the picture stays as it is, the result is a new picture.
void Hide(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  KManage engine;
  engine.FOnFinish = [](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
    benchmark::DoNotOptimize(result.get());
  };
  for (auto _ : state)
    engine.HideFile(in.PayloadPath, *in.Picture);
  CountPayload(state, c);
}

// The hide as the command line does it: the picture is handed over and written in place.
void HideInPlace(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  TBitmap picture = *in.Picture;
  picture.MutableScanLine(0); // a picture of its own, as a freshly loaded one is
  KManage engine;
  engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
    picture = std::move(*result);
  };
  for (auto _ : state)
    engine.HideFile(in.PayloadPath, std::move(picture));
  CountPayload(state, c);
}

void Extract(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  KManage engine;
  const std::string target = Scratch().File("extracted");
  for (auto _ : state)
    engine.ExtractFile(target, *in.Carrier);
  CountPayload(state, c);
}

// From a picture file to a carrier file, and back to the hidden file.
void FileHide(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  const std::string picture = Scratch().File("file-picture.bmp");
  in.Picture->SaveToFile(picture);
  TBitmapFile file(picture);
  const std::string output = Scratch().File("file-carrier.bmp");
  KManage engine;
  for (auto _ : state) {
    ForgetWritten(state, output);
    TCarrierFile out(output);
    engine.Hide(in.PayloadPath, file, *file.CarrierWriter(out));
  }
  CountPayload(state, c);
}

void FileExtract(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  const std::string carrier = Scratch().File("file-carrier.bmp");
  in.Carrier->SaveToFile(carrier);
  const TBitmapFile file(carrier);
  const std::string target = Scratch().File("file-extracted");
  KManage engine;
  for (auto _ : state)
    engine.ExtractFile(target, file);
  CountPayload(state, c);
}

void ReadHeader(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  KManage engine;
  std::string size;
  engine.FOnFinish = [&](std::unique_ptr<TBitmap>, const std::string&, const std::string& sizeText, bool) {
    size = sizeText;
  };
  for (auto _ : state)
    engine.ReadHeader(*in.Carrier);
  if (size != std::to_string(c.Payload))
    state.SkipWithError("the header did not announce the payload");
}

// The pixel walks alone, without reading or writing files: what the kernels themselves cost.
void WalkWrite(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  TBitmap picture = *in.Picture;
  const TWritablePictureBytes pixels(picture);
  std::vector<std::uint8_t> stream(static_cast<std::size_t>(c.Payload) + kCarrierHeaderBytes + 24);
  FillNoise(stream.data(), stream.size(), 5);
  const std::uint64_t end = 3 * (static_cast<std::uint64_t>(c.Payload) + kCarrierHeaderBytes);
  for (auto _ : state)
    WriteCarrierBlocks(pixels, nullptr, stream.data(), 0, end, [](std::uint64_t) {});
  CountPayload(state, c);
}

void WalkRead(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  const TPictureBytes pixels(static_cast<const TBitmap&>(*in.Carrier));
  const std::uint64_t first = column::PixelsOf(kCarrierHeaderBytes);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.Payload) + 16);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    std::fill(bytes.begin(), bytes.end(), 0);
    ReadCarrierBlocks(pixels, first, first + 3 * static_cast<std::uint64_t>(c.Payload), bytes.data(),
                      [](std::uint64_t) {});
    sum += bytes[static_cast<std::size_t>(c.Payload) - 1];
  }
  benchmark::DoNotOptimize(sum);
  CountPayload(state, c);
}

void Load(benchmark::State& state, TCase c) {
  const std::string path = Scratch().File("picture.bmp");
  {
    TInputs& in = Inputs(c);
    in.Carrier->SaveToFile(path);
  }
  TBitmap picture;
  for (auto _ : state)
    picture.LoadFromFile(path);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(picture.FileSize()));
}

void Save(benchmark::State& state, TCase c) {
  TInputs& in = Inputs(c);
  const std::string path = Scratch().File("saved.bmp");
  for (auto _ : state) {
    ForgetWritten(state, path);
    in.Carrier->SaveToFile(path);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.Carrier->FileSize()));
}

// Protected hiding, apart from the pixels: the key derivation with the limits a new container
// uses, and the container itself (compress + encrypt, decrypt + decompress) of 10 MB of random
// bytes or of text, with the cheapest derivation so that the figure is the container's alone.
void KeyDerivation(benchmark::State& state) {
  const protect::TSecret password(std::string_view("ein gutes Passwort"));
  const protect::TSealPlan plan = protect::PlanSeal("txt", TBytes(1, 'x'));
  for (auto _ : state)
    benchmark::DoNotOptimize(protect::Seal(plan, password, protect::DefaultLimits()).size());
}

TBytes ContainerInput(bool text) {
  TBytes bytes(10000000);
  if (!text) {
    FillNoise(bytes.data(), bytes.size(), 9);
    return bytes;
  }
  const std::string line = "Quarvel versteckt Dateien in Bildern; dies ist Zeile ";
  std::size_t at = 0;
  for (std::uint64_t n = 0; at < bytes.size(); ++n) {
    const std::string numbered = line + std::to_string(n * 7919 % 100003) + ".\n";
    const std::size_t count = std::min(numbered.size(), bytes.size() - at);
    std::memcpy(bytes.data() + at, numbered.data(), count);
    at += count;
  }
  return bytes;
}

void ContainerSeal(benchmark::State& state, bool text) {
  const TBytes input = ContainerInput(text);
  const protect::TSecret password(std::string_view("ein gutes Passwort"));
  std::uint64_t sealed = 0;
  for (auto _ : state)
    sealed = protect::Seal(protect::PlanSeal("txt", input), password, protect::SmallestLimits()).size();
  state.counters["container_bytes"] = static_cast<double>(sealed);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void ContainerOpen(benchmark::State& state, bool text) {
  const TBytes input = ContainerInput(text);
  const protect::TSecret password(std::string_view("ein gutes Passwort"));
  const TBytes container = protect::Seal(protect::PlanSeal("txt", input), password, protect::SmallestLimits());
  const protect::TSecret key = protect::DeriveKey(container.data(), container.size(), password);
  TBytes out(input.size());
  for (auto _ : state) {
    std::size_t at = 0;
    protect::OpenWithKey(container.data(), container.size(), key, [&](const protect::TOpened&) {
      return [&](const std::uint8_t* data, std::size_t size) {
        std::memcpy(out.data() + at, data, size);
        at += size;
      };
    });
  }
  if (out != input)
    state.SkipWithError("the container did not give its input back");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

// PNG pictures: a hide and an extraction of 9,999,986 bytes in a 6000 x 5000 RGB picture (random
// pixels, as our writer stores them) next to what libpng alone costs for the same picture:
// decoding it (the floor of an extraction), and decoding it and encoding it again with libpng's
// own writer and its defaults (what a hide cost before the carrier's pixel data was compressed
// here). bench/png-carriers compares photos, screenshots and icons with ImageMagick. Files are
// written to the scratch folder, the disk synced before each.
struct TPngInputs {
  std::string Picture, Carrier, Payload;
};

TPngInputs& PngInputs() {
  static TPngInputs in = [] {
    TPngInputs made{Scratch().File("png-picture.png"), Scratch().File("png-carrier.png"),
                    Scratch().File("png-payload.bin")};
    TBitmapLayout layout;
    layout.Width = 6000;
    layout.Height = 5000;
    layout.TopDown = true;
    layout.BytesPerPixel = 3;
    layout.Stride = 18000;
    layout.Shift = {0, 8, 16};
    layout.FileSize = 18000ull * 5000;
    TBytes rows(layout.FileSize);
    FillNoise(rows.data(), rows.size(), 11);
    TPngPicture picture;
    picture.Pixels() = TBitmap::FromRows(layout, std::move(rows));
    picture.SaveToFile(made.Picture);
    std::vector<std::uint8_t> payload(9999986);
    FillNoise(payload.data(), payload.size(), 12);
    std::ofstream(made.Payload, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    KManage engine;
    engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
      picture.Pixels() = std::move(*result);
    };
    engine.HideFile(made.Payload, std::move(picture.Pixels()));
    picture.SaveToFile(made.Carrier);
    return made;
  }();
  return in;
}

void PngDecode(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  for (auto _ : state) {
    TPngPicture picture;
    picture.LoadFromFile(in.Picture);
    benchmark::DoNotOptimize(picture.Pixels().FileSize());
  }
}

void PngDecodeEncode(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  const std::string output = Scratch().File("png-copy.png");
  for (auto _ : state) {
    ForgetWritten(state, output);
    TPngPicture picture;
    picture.LoadFromFile(in.Picture);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.Pixels().Width());
    image.height = static_cast<png_uint_32>(picture.Pixels().Height());
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, output.c_str(), 0, picture.Pixels().FileData(), 0, nullptr) == 0)
      state.SkipWithError(image.message);
  }
}

// The command line's way: rows decoded, walked and compressed as they come, on two threads.
void PngHide(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  const std::string output = Scratch().File("png-hidden.png");
  for (auto _ : state) {
    ForgetWritten(state, output);
    TPngReader picture(in.Picture);
    TFileStream out(output, TFileMode::fmCreate);
    TPngWriter carrier(out, picture);
    KManage engine;
    engine.Hide(in.Payload, picture, carrier);
  }
}

void PngExtract(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  const std::string target = Scratch().File("png-extracted");
  for (auto _ : state) {
    KManage engine;
    engine.ExtractFile(target, TPngReader(in.Carrier));
  }
}

// The window's way: the whole picture in memory.
void PngHideInMemory(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  const std::string output = Scratch().File("png-hidden.png");
  for (auto _ : state) {
    ForgetWritten(state, output);
    TPngPicture picture;
    picture.LoadFromFile(in.Picture);
    KManage engine;
    engine.FOnFinish = [&](std::unique_ptr<TBitmap> result, const std::string&, const std::string&, bool) {
      picture.Pixels() = std::move(*result);
    };
    engine.HideFile(in.Payload, std::move(picture.Pixels()));
    picture.SaveToFile(output);
  }
}

// Writing a carrier in memory to its file: with the fast writer of plain and protected carriers,
// and as a keyed carrier of a picture of libpng's is written (one zlib stream on one thread).
void PngSave(benchmark::State& state, bool asWriter) {
  const TPngInputs& in = PngInputs();
  TPngPicture picture;
  picture.LoadFromFile(in.Carrier);
  const TBitmap pixels = picture.TakePixels();
  const std::string output = Scratch().File("png-saved.png");
  for (auto _ : state) {
    ForgetWritten(state, output);
    if (asWriter)
      picture.SaveToFile(output, pixels, TPngWriterSettings{});
    else
      picture.SaveToFile(output, pixels);
  }
}

void PngExtractInMemory(benchmark::State& state) {
  const TPngInputs& in = PngInputs();
  const std::string target = Scratch().File("png-extracted");
  for (auto _ : state) {
    TPngPicture picture;
    picture.LoadFromFile(in.Carrier);
    KManage engine;
    engine.ExtractFile(target, picture.Pixels());
  }
}

// Matrix embedding over the low bits of 30 million samples (a 6000 x 5000 picture's red, green and
// blue) at a load in per cent of one bit a sample: the code it takes and how many samples change
// per hidden bit (1 - 2^-k per block of k bits; plain replacement changes half a sample a bit).
void MatrixEmbed(benchmark::State& state, int loadPercent) {
  constexpr std::uint64_t kSamples = 30000000;
  const std::uint64_t messageBits = kSamples * static_cast<std::uint64_t>(loadPercent) / 100;
  const unsigned k = stealth::CodeForLoad(messageBits, kSamples);
  std::vector<std::uint8_t> cover(kSamples);
  FillNoise(cover.data(), cover.size(), 13);
  for (std::uint8_t& bit : cover)
    bit &= 1u;
  std::vector<std::uint8_t> message(static_cast<std::size_t>((messageBits + 7) / 8));
  FillNoise(message.data(), message.size(), 14);
  std::uint64_t changes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> bits = cover;
    changes = stealth::EmbedBits(bits.data(), message.data(), messageBits, k);
    benchmark::DoNotOptimize(bits.data());
  }
  state.counters["code_bits"] = k;
  state.counters["changes_per_bit"] = static_cast<double>(changes) / static_cast<double>(messageBits);
  state.counters["bits_per_change"] = static_cast<double>(messageBits) / static_cast<double>(changes);
}

// The keyed mode on a 6000 x 5000 picture with noise for pixels: a hide of a full load (11,246,738
// bytes) with the format's key derivation, its extraction, and beside them the plain hide of a
// full plain load into the same picture in memory. The keyed walk's budget is 1.5 x (key
// derivation + plain hide).
struct TKeyedInputs {
  TBitmap Picture = NoisePicture(6000, 5000, 24, 21);
  std::string Keyed = Scratch().File("keyed.bin"), Plain = Scratch().File("plain.bin");
  TBitmap Carrier;
  TKeyedInputs() {
    for (const auto& [path, size] :
         {std::pair{Keyed, KeyedCapacity(Picture.Layout(), 3)}, std::pair{Plain, CarrierCapacity(Picture)}}) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
      FillNoise(bytes.data(), bytes.size(), 22);
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
};

TKeyedInputs& KeyedInputs() {
  static TKeyedInputs inputs;
  return inputs;
}

std::unique_ptr<KManage> KeyedEngine() {
  auto manage = std::make_unique<KManage>();
  manage->SetPassword(std::make_shared<const protect::TSecret>(std::string_view("ein gutes Passwort")));
  manage->SetKeyed(true);
  return manage;
}

void KeyedHide(benchmark::State& state) {
  TKeyedInputs& inputs = KeyedInputs();
  const auto manage = KeyedEngine();
  for (auto _ : state)
    inputs.Carrier = manage->Hide(inputs.Keyed, inputs.Picture);
}

void KeyedExtract(benchmark::State& state) {
  TKeyedInputs& inputs = KeyedInputs();
  if (inputs.Carrier.Empty())
    inputs.Carrier = KeyedEngine()->Hide(inputs.Keyed, inputs.Picture);
  const auto manage = KeyedEngine();
  manage->SetReplaceTarget(TReplace::Allowed);
  for (auto _ : state)
    manage->ExtractFile(Scratch().File("aus"), inputs.Carrier);
}

void KeyedPlainHide(benchmark::State& state) {
  TKeyedInputs& inputs = KeyedInputs();
  KManage manage;
  for (auto _ : state)
    benchmark::DoNotOptimize(manage.Hide(inputs.Plain, inputs.Picture).FileSize());
}

// A JPEG photo given with --photo: its coefficients read and written back, and the keyed mode's
// hide of a full load (the photo stays a JPEG) and its extraction, with the format's key
// derivation. The keyed hide and extraction include reading and writing the photo.
struct TPhotoInputs {
  std::vector<std::uint8_t> File;
  std::string Keyed = Scratch().File("photo-keyed.bin");
  std::vector<std::uint8_t> Carrier;
  explicit TPhotoInputs(const std::string& path) {
    const TBytes bytes = ReadJpegFile(path);
    File.assign(bytes.begin(), bytes.end());
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(KeyedCapacity(Coefficients(File), 3)));
    FillNoise(payload.data(), payload.size(), 23);
    std::ofstream(Keyed, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  }
  static TJpegCoefficients Coefficients(const std::vector<std::uint8_t>& file) {
    TJpegCoefficients photo;
    photo.LoadFromMemory(file.data(), file.size());
    return photo;
  }
};

std::optional<TPhotoInputs>& PhotoInputs() {
  static std::optional<TPhotoInputs> inputs;
  return inputs;
}

void JpegRead(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(TPhotoInputs::Coefficients(PhotoInputs()->File).Planes().size());
}

void JpegWrite(benchmark::State& state) {
  const TJpegCoefficients photo = TPhotoInputs::Coefficients(PhotoInputs()->File);
  for (auto _ : state)
    benchmark::DoNotOptimize(photo.Save().size());
}

void KeyedJpegHide(benchmark::State& state) {
  TPhotoInputs& inputs = *PhotoInputs();
  const auto manage = KeyedEngine();
  for (auto _ : state) {
    TJpegCoefficients photo = TPhotoInputs::Coefficients(inputs.File);
    manage->Hide(inputs.Keyed, photo);
    inputs.Carrier = photo.Save();
  }
}

void KeyedJpegExtract(benchmark::State& state) {
  TPhotoInputs& inputs = *PhotoInputs();
  if (inputs.Carrier.empty()) {
    TJpegCoefficients photo = TPhotoInputs::Coefficients(inputs.File);
    KeyedEngine()->Hide(inputs.Keyed, photo);
    inputs.Carrier = photo.Save();
  }
  const auto manage = KeyedEngine();
  manage->SetReplaceTarget(TReplace::Allowed);
  for (auto _ : state) {
    TJpegPicture pixels;
    pixels.LoadFromMemory(inputs.Carrier.data(), inputs.Carrier.size());
    manage->ExtractFile(Scratch().File("aus"), pixels.Pixels(), TPhotoInputs::Coefficients(inputs.Carrier));
  }
}

void Register(const std::string& name, void (*fn)(benchmark::State&, TCase), const TCase& c) {
  benchmark::RegisterBenchmark(name.c_str(), fn, c)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

int main(int argc, char** argv) {
  bool big = false;
  const char* photo = nullptr;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0)
      big = true;
    else if (std::strcmp(argv[i], "--photo") == 0 && i + 1 < argc)
      photo = argv[++i];
    else
      args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());

  std::vector<std::int64_t> payloads{1000, 1000000, 10000000};
  if (big)
    payloads.push_back(100000000);
  // Cases in an order that makes each picture once: all operations of one case in a row.
  for (const std::int64_t payload : payloads) {
    for (const int bits : {24, 32}) {
      for (const TShape shape : {TShape::square, TShape::tall, TShape::wide}) {
        const TCase c{bits, shape, payload};
        Register("Hide/" + c.Name(), Hide, c);
        Register("HideInPlace/" + c.Name(), HideInPlace, c);
        Register("Extract/" + c.Name(), Extract, c);
        Register("FileHide/" + c.Name(), FileHide, c);
        Register("FileExtract/" + c.Name(), FileExtract, c);
        Register("WalkWrite/" + c.Name(), WalkWrite, c);
        Register("WalkRead/" + c.Name(), WalkRead, c);
        if (payload == 1000000)
          Register("ReadHeader/" + c.Name(), ReadHeader, c);
        if (shape == TShape::square && payload >= 1000000) {
          Register("Load/" + c.Name(), Load, c);
          Register("Save/" + c.Name(), Save, c);
        }
      }
    }
  }

  using TPngBench = void (*)(benchmark::State&);
  const std::pair<const char*, TPngBench> pngBenches[] = {
      {"Png/Decode", PngDecode},   {"Png/DecodeEncode", PngDecodeEncode}, {"Png/Hide", PngHide},
      {"Png/Extract", PngExtract}, {"Png/HideInMemory", PngHideInMemory}, {"Png/ExtractInMemory", PngExtractInMemory}};
  for (const auto& [name, fn] : pngBenches)
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const bool asWriter : {false, true})
    benchmark::RegisterBenchmark(asWriter ? "Png/SaveAsLibpng" : "Png/Save", PngSave, asWriter)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  for (const int load : {1, 10, 25, 50, 100})
    benchmark::RegisterBenchmark(("MatrixEmbed/" + std::to_string(load) + "%").c_str(), MatrixEmbed, load)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("KeyDerivation/moderate", KeyDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();
  using TKeyedBench = void (*)(benchmark::State&);
  const std::pair<const char*, TKeyedBench> keyedBenches[] = {{"Keyed/PlainHide6000x5000", KeyedPlainHide},
                                                              {"Keyed/Hide6000x5000", KeyedHide},
                                                              {"Keyed/Extract6000x5000", KeyedExtract}};
  for (const auto& [name, fn] : keyedBenches)
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (photo != nullptr) {
    PhotoInputs().emplace(photo);
    const std::pair<const char*, TKeyedBench> photoBenches[] = {{"Jpeg/ReadCoefficients", JpegRead},
                                                                {"Jpeg/WriteCoefficients", JpegWrite},
                                                                {"Keyed/JpegHide", KeyedJpegHide},
                                                                {"Keyed/JpegExtract", KeyedJpegExtract}};
    for (const auto& [name, fn] : photoBenches)
      benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  for (const bool text : {false, true}) {
    const std::string kind = text ? "text" : "random";
    benchmark::RegisterBenchmark(("ContainerSeal/" + kind).c_str(), ContainerSeal, text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ContainerOpen/" + kind).c_str(), ContainerOpen, text)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data()))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
