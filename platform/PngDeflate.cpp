#include "PngDeflate.h"

#include "Errors.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quarvel {
namespace {

// Deflate looks back this far, so this much of a block's predecessor primes it.
constexpr std::size_t kWindow = std::size_t{32} << 10;
// Huffman codes alone that save less than this share find nothing to compress: the runs and
// matches of the other settings are not tried, and the block is stored if that is smaller.
constexpr double kNoisy = 0.99;

constexpr TDeflateSetting kStored{0, Z_DEFAULT_STRATEGY};
constexpr TDeflateSetting kHuffman{1, Z_HUFFMAN_ONLY};
constexpr TDeflateSetting kRuns{1, Z_RLE};
constexpr TDeflateSetting kLevel6{6, Z_DEFAULT_STRATEGY};
constexpr TDeflateSetting kLevel9{9, Z_DEFAULT_STRATEGY};

// zlib takes at most this much input at a call.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

using TBytes = std::vector<std::uint8_t>;

// One block of filtered rows, the end of the block before it ahead of them.
struct TBlock {
  TBytes Data;             // Primer bytes, then the rows
  std::size_t Primer = 0;  // bytes of the block before, only to prime the compressor
  std::uint64_t Rows = 0;  // rows in the block
  std::uint64_t Index = 0; // the block's place in the stream
  bool Last = false;       // the stream ends with it
  bool Measure = false;    // every candidate is tried
  bool Alone = false;      // the whole picture is this one block
  TDeflateSetting Setting; // what it gets when it is not measured
  // What compressing it gave.
  TBytes Out;
  TDeflateSetting Used;
  uLong Adler = 1;
  std::exception_ptr Error;
  bool Handed = false; // to the worker, which says when it is Done
  bool Done = false;

  std::size_t Size() const { return Data.size() - Primer; }
};

// The compressors of one thread, one for each setting it used, kept for the next block.
class TCompressors {
public:
  TCompressors() = default;
  TCompressors(const TCompressors&) = delete;
  TCompressors& operator=(const TCompressors&) = delete;
  ~TCompressors() {
    for (auto& [setting, stream] : FStreams)
      deflateEnd(stream.get());
  }

  // Deflates the block's rows with `setting` into `out`: raw deflate, primed, ended with a full
  // flush or, for the last block, as the end of the stream.
  void Deflate(const TBlock& block, TDeflateSetting setting, TBytes& out) {
    z_stream& z = Stream(setting);
    if (block.Primer > 0 && deflateSetDictionary(&z, block.Data.data(), static_cast<uInt>(block.Primer)) != Z_OK)
      throw std::logic_error("deflateSetDictionary");
    const std::size_t size = block.Size();
    out.resize(static_cast<std::size_t>(deflateBound(&z, static_cast<uLong>(size))) + 64);
    z.next_in = const_cast<Bytef*>(block.Data.data() + block.Primer);
    std::size_t left = size;
    std::size_t written = 0;
    const int end = block.Last ? Z_FINISH : Z_FULL_FLUSH;
    for (;;) {
      const std::size_t now = std::min(left, kMaxCall);
      z.avail_in = static_cast<uInt>(now);
      left -= now;
      const int flush = left > 0 ? Z_NO_FLUSH : end;
      for (;;) {
        if (out.size() - written < 64)
          out.resize(out.size() * 2);
        z.next_out = out.data() + written;
        const std::size_t room = std::min(out.size() - written, kMaxCall);
        z.avail_out = static_cast<uInt>(room);
        const int result = deflate(&z, flush);
        written += room - z.avail_out;
        if (result == Z_STREAM_ERROR)
          throw std::logic_error("deflate");
        // Done with this input when zlib took all of it and, flushing, had room to spare.
        if (z.avail_in == 0 &&
            (flush == Z_NO_FLUSH || (z.avail_out > 0 && (flush != Z_FINISH || result == Z_STREAM_END))))
          break;
      }
      if (left == 0)
        break;
    }
    out.resize(written);
  }

private:
  z_stream& Stream(TDeflateSetting setting) {
    for (auto& [known, stream] : FStreams)
      if (known == setting) {
        deflateReset(stream.get());
        return *stream;
      }
    auto stream = std::make_unique<z_stream>();
    const int result = deflateInit2(stream.get(), setting.Level, Z_DEFLATED, -15, 8, setting.Strategy);
    if (result == Z_MEM_ERROR)
      throw EOutOfMemory();
    if (result != Z_OK)
      throw std::logic_error("deflateInit2");
    FStreams.emplace_back(setting, std::move(stream));
    return *FStreams.back().second;
  }

  std::vector<std::pair<TDeflateSetting, std::unique_ptr<z_stream>>> FStreams;
};

std::uint32_t Adler32(const std::uint8_t* data, std::size_t count) {
  uLong adler = adler32(0, nullptr, 0);
  while (count > 0) {
    const std::size_t now = std::min(count, kMaxCall);
    adler = adler32(adler, data, static_cast<uInt>(now));
    data += now;
    count -= now;
  }
  return static_cast<std::uint32_t>(adler);
}

// Compresses a block as it asks: with its setting, or with every candidate, keeping the smallest.
void Compress(TCompressors& compressors, TBlock& block) {
  block.Adler = Adler32(block.Data.data() + block.Primer, block.Size());
  if (!block.Measure) {
    compressors.Deflate(block, block.Setting, block.Out);
    block.Used = block.Setting;
    return;
  }
  TBytes trial;
  auto consider = [&](TDeflateSetting setting) {
    compressors.Deflate(block, setting, trial);
    if (trial.size() < block.Out.size()) {
      std::swap(trial, block.Out);
      block.Used = setting;
    }
  };
  compressors.Deflate(block, kHuffman, block.Out);
  block.Used = kHuffman;
  if (static_cast<double>(block.Out.size()) >= kNoisy * static_cast<double>(block.Size())) {
    consider(kStored);
    return;
  }
  consider(kRuns);
  consider(kLevel6);
  if (block.Alone)
    consider(kLevel9);
}

// The thread that compresses every other block while the calling thread fills and compresses
// the ones between.
class TWorker {
public:
  ~TWorker() {
    if (!FThread.joinable())
      return;
    {
      const std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
    }
    FChanged.notify_all();
    FThread.join();
  }

  // Hands the block over; false when no thread could be started (the caller compresses it).
  bool Take(TBlock& block) {
    if (!FThread.joinable() && !FNoThread) {
      try {
        FThread = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        FNoThread = true;
      }
    }
    if (FNoThread)
      return false;
    {
      const std::lock_guard<std::mutex> lock(FMutex);
      block.Done = false;
      FJob = &block;
    }
    FChanged.notify_all();
    return true;
  }

  // Waits until the block handed over is compressed; raises what went wrong with it.
  void Wait(TBlock& block) {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [&] { return block.Done; });
    if (block.Error)
      std::rethrow_exception(std::exchange(block.Error, nullptr));
  }

private:
  void Run() {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [this] { return FStop || FJob != nullptr; });
      if (FStop)
        return;
      TBlock& block = *std::exchange(FJob, nullptr);
      lock.unlock();
      try {
        Compress(FCompressors, block);
      } catch (...) {
        block.Error = std::current_exception();
      }
      lock.lock();
      block.Done = true;
      FChanged.notify_all();
    }
  }

  std::mutex FMutex;
  std::condition_variable FChanged;
  TBlock* FJob = nullptr;
  bool FStop = false;
  bool FNoThread = false;
  TCompressors FCompressors; // used by the thread only
  std::thread FThread;       // last: it ends before what it uses goes
};

} // namespace

namespace {

// The five filters of a row at once, each into its own row, with the sums of their bytes taken
// as signed. One pass over the row; compiled a second time for processors with AVX2, which
// filter 32 bytes at a step.
__attribute__((target_clones("avx2", "default"))) void FilterAll(const std::uint8_t* __restrict row,
                                                                 const std::uint8_t* __restrict prior,
                                                                 std::size_t count, std::size_t bpp,
                                                                 std::uint8_t* const* out, std::uint64_t* sums) {
  std::uint8_t* __restrict none = out[0];
  std::uint8_t* __restrict sub = out[1];
  std::uint8_t* __restrict up = out[2];
  std::uint8_t* __restrict average = out[3];
  std::uint8_t* __restrict paeth = out[4];
  // |v| of v taken as signed: the smaller of v and -v, as bytes (-128 stays 128).
  auto cost = [](std::uint8_t v) { return std::min(v, static_cast<std::uint8_t>(-v)); };
  const std::size_t head = std::min(bpp, count);
  // Left of the first pixel, a and c are 0.
  for (std::size_t i = 0; i < head; ++i) {
    none[i] = row[i];
    sub[i] = row[i];
    up[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
    average[i] = static_cast<std::uint8_t>(row[i] - (prior[i] >> 1));
    paeth[i] = static_cast<std::uint8_t>(row[i] - prior[i]);
  }
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (std::size_t i = 0; i < head; ++i) {
    s0 += cost(none[i]);
    s1 += cost(sub[i]);
    s2 += cost(up[i]);
    s3 += cost(average[i]);
    s4 += cost(paeth[i]);
  }
  for (std::size_t i = head; i < count; ++i) {
    const std::uint8_t x = row[i];
    const std::int16_t a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    const auto fs = static_cast<std::uint8_t>(x - a);
    const auto fu = static_cast<std::uint8_t>(x - b);
    const auto fa = static_cast<std::uint8_t>(x - ((a + b) >> 1));
    const std::int16_t bc = static_cast<std::int16_t>(b - c), ac = static_cast<std::int16_t>(a - c);
    const std::int16_t pa = bc < 0 ? static_cast<std::int16_t>(-bc) : bc;
    const std::int16_t pb = ac < 0 ? static_cast<std::int16_t>(-ac) : ac;
    const std::int16_t abc = static_cast<std::int16_t>(bc + ac);
    const std::int16_t pc = abc < 0 ? static_cast<std::int16_t>(-abc) : abc;
    const std::int16_t orB = pb <= pc ? b : c;
    const std::int16_t predicted = (pa <= pb) & (pa <= pc) ? a : orB;
    const auto fp = static_cast<std::uint8_t>(x - predicted);
    none[i] = x;
    sub[i] = fs;
    up[i] = fu;
    average[i] = fa;
    paeth[i] = fp;
    s0 += cost(x);
    s1 += cost(fs);
    s2 += cost(fu);
    s3 += cost(fa);
    s4 += cost(fp);
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
  sums[4] = s4;
}

} // namespace

void FilterRow(const std::uint8_t* row, const std::uint8_t* prior, std::size_t rowBytes, unsigned pixelBytes,
               std::uint8_t* out, const TFilterRule& rule) {
  // Each filter into a row of its own; the winner is copied out.
  thread_local std::array<TBytes, 5> filtered;
  std::array<std::uint8_t*, 5> rows{};
  for (std::size_t k = 0; k < 5; ++k) {
    if (filtered[k].size() < rowBytes)
      filtered[k].resize(rowBytes);
    rows[k] = filtered[k].data();
  }
  std::array<std::uint64_t, 5> sums{};
  FilterAll(row, prior, rowBytes, pixelBytes, rows.data(), sums.data());
  std::size_t best = rule.Order[0];
  for (std::size_t i = 1; i < rule.Count; ++i)
    if (sums[rule.Order[i]] < sums[best])
      best = rule.Order[i];
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, rows[best], rowBytes);
}

struct TPngDeflate::TState {
  std::size_t RowBytes = 0;
  unsigned PixelBytes = 0;
  std::uint64_t TotalRows = 0;
  TSink Sink;
  TDeflatePlan Plan;

  TBytes Prior;                      // the row above the next one, as it came
  std::array<TBlock, 2> Blocks;      // block n is Blocks[n % 2]
  std::uint64_t Index = 0;           // the block being filled
  std::uint64_t RowsIn = 0;          // rows taken
  std::uint64_t RowsDone = 0;        // rows whose bytes went to the sink
  TDeflateSetting Current = kLevel6; // what the blocks between measurements get
  std::vector<TDeflateSetting> Settings;
  bool HeaderOut = false;
  uLong Adler = 1;
  TCompressors Compressors; // this thread's
  TWorker Worker;           // last: it ends before the blocks it may be working on go

  TBlock& Filling() { return Blocks[Index % 2]; }

  void StartBlock(const TBlock* before) {
    TBlock& block = Filling();
    block.Data.clear();
    block.Primer = 0;
    if (before != nullptr) {
      block.Primer = std::min(kWindow, before->Size());
      block.Data.insert(block.Data.end(), before->Data.end() - static_cast<std::ptrdiff_t>(block.Primer),
                        before->Data.end());
    }
    block.Rows = 0;
    block.Index = Index;
  }

  void Emit(TBlock& block) {
    if (!HeaderOut) {
      // zlib's header: deflate with a 32 KiB window, no dictionary, the check bits.
      static constexpr std::array<std::uint8_t, 2> kHeader{0x78, 0x9C};
      block.Out.insert(block.Out.begin(), kHeader.begin(), kHeader.end());
      HeaderOut = true;
    }
    Adler = adler32_combine(Adler, block.Adler, static_cast<z_off_t>(block.Size()));
    if (block.Last) {
      for (int shift = 24; shift >= 0; shift -= 8)
        block.Out.push_back(static_cast<std::uint8_t>(Adler >> shift));
    }
    Sink(block.Out.data(), block.Out.size());
    Settings.push_back(block.Used);
    RowsDone += block.Rows;
    block.Out = TBytes();
  }

  // The block being filled is complete: compress it here or hand it over, and emit what is done.
  void CloseBlock() {
    TBlock& block = Filling();
    block.Last = RowsIn == TotalRows;
    block.Measure = block.Index % Plan.MeasureEvery == 0;
    block.Alone = block.Last && block.Index == 0;
    block.Setting = Current;
    if (block.Index % 2 == 0) {
      // Handed to the worker, unless it is the last one: then nothing would be done meanwhile.
      block.Handed = !block.Last && Worker.Take(block);
      if (!block.Handed)
        Compress(Compressors, block);
      if (block.Last) {
        Emit(block);
        return;
      }
    } else {
      TBlock& before = Blocks[(Index - 1) % 2];
      // The first block's measurement is waited for: its result is what this one should get.
      if (block.Index == 1) {
        Wait(before);
        block.Setting = Current = before.Used;
      }
      Compress(Compressors, block);
      Wait(before);
      if (before.Measure)
        Current = before.Used;
      Emit(before);
      Emit(block);
      if (block.Last)
        return;
    }
    const TBlock& closed = block;
    ++Index;
    StartBlock(&closed);
  }

  void Wait(TBlock& block) {
    if (block.Handed)
      Worker.Wait(block);
    block.Handed = false;
  }
};

TPngDeflate::TPngDeflate(std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows, TSink sink, TDeflatePlan plan)
    : F(std::make_unique<TState>()) {
  if (plan.BlockBytes == 0 || plan.MeasureEvery == 0 || plan.MeasureEvery % 2 != 0)
    throw std::invalid_argument("TDeflatePlan");
  F->Plan = plan;
  F->RowBytes = rowBytes;
  F->PixelBytes = pixelBytes;
  F->TotalRows = rows;
  F->Sink = std::move(sink);
  F->Prior.assign(rowBytes, 0);
  const std::uint64_t total = rows * (rowBytes + 1);
  for (TBlock& block : F->Blocks)
    block.Data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, plan.BlockBytes + rowBytes + 1)) +
                       kWindow);
  F->StartBlock(nullptr);
}

TPngDeflate::~TPngDeflate() = default;

void TPngDeflate::AddRow(const std::uint8_t* row) {
  TState& s = *F;
  if (s.RowsIn >= s.TotalRows)
    throw std::logic_error("TPngDeflate: more rows than announced");
  TBlock& block = s.Filling();
  const std::size_t at = block.Data.size();
  block.Data.resize(at + 1 + s.RowBytes);
  FilterRow(row, s.Prior.data(), s.RowBytes, s.PixelBytes, block.Data.data() + at);
  std::memcpy(s.Prior.data(), row, s.RowBytes);
  ++block.Rows;
  ++s.RowsIn;
  if (block.Size() >= s.Plan.BlockBytes || s.RowsIn == s.TotalRows)
    s.CloseBlock();
}

std::uint64_t TPngDeflate::RowsDone() const { return F->RowsDone; }

const std::vector<TDeflateSetting>& TPngDeflate::Settings() const { return F->Settings; }

namespace {

// The IDAT sizes of the common writers: libpng, ImageMagick, Pillow, pngcrush; and the zlib level
// and memory level each uses (Pillow's for its default and its `optimize`).
struct TKnownWriter {
  std::size_t IdatBytes;
  int Level;
  int MemLevel;
};
constexpr TKnownWriter kKnownWriters[] = {{8192, 6, 8}, {32768, 7, 9}, {65536, 6, 9}, {65536, 9, 9}, {524288, 9, 9}};

// The level class zlib's header names for a level and strategy (bits 6-7 of its second byte).
int LevelClass(int level, int strategy) {
  if (strategy == Z_HUFFMAN_ONLY || strategy == Z_RLE || level < 2)
    return 0;
  return level < 6 ? 1 : level == 6 ? 2 : 3;
}

// The IDAT size of a writer whose zlib settings are `found`: the size all but the last chunk
// share; of a picture in one chunk, the smallest size a common writer with these settings (or any
// common writer) cuts at that the chunk fits, else one chunk again.
std::size_t IdatBytesOf(const std::vector<std::uint32_t>& lengths, const TPngWriterSettings& found) {
  const TPngWriterSettings libpng;
  if (lengths.size() == 1) {
    for (const bool same : {true, false})
      for (const TKnownWriter& writer : kKnownWriters)
        if (lengths[0] <= writer.IdatBytes &&
            (!same || (writer.Level == found.Level && writer.MemLevel == found.MemLevel)))
          return writer.IdatBytes;
    return 0;
  }
  if (lengths.empty() || lengths.back() > lengths[0] || lengths[0] == 0 ||
      !std::all_of(lengths.begin(), lengths.end() - 1, [&](std::uint32_t n) { return n == lengths[0]; }))
    return libpng.IdatBytes;
  return lengths[0];
}

// Whether deflating `raw` with `setting` gives what `stream` starts with: the whole stream when
// `whole`, else as far as zlib writes before the end of `raw`. Stops at the first byte that differs.
bool Reproduces(const TPngWriterSettings& setting, const TBytes& raw, bool whole, const TBytes& stream) {
  z_stream z{};
  if (deflateInit2(&z, setting.Level, Z_DEFLATED, setting.WindowBits, setting.MemLevel, setting.Strategy) != Z_OK)
    return false;
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  TBytes out(kPiece);
  std::size_t compared = 0, at = 0;
  bool same = true;
  int result = Z_OK;
  while (same && result != Z_STREAM_END) {
    const std::size_t now = std::min(kPiece, raw.size() - at);
    z.next_in = const_cast<Bytef*>(raw.data() + at);
    z.avail_in = static_cast<uInt>(now);
    at += now;
    const bool last = at == raw.size();
    const int flush = last && whole ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      result = deflate(&z, flush);
      const std::size_t made = out.size() - z.avail_out;
      same = result != Z_STREAM_ERROR && made <= stream.size() - compared &&
             std::memcmp(out.data(), stream.data() + compared, made) == 0;
      compared += made;
    } while (same && z.avail_out == 0);
    if (last && !whole)
      break;
  }
  deflateEnd(&z);
  return same && (!whole || compared == stream.size());
}

// The filter rule that picks the filter type of every sampled row, as `raw` (the inflated stream)
// has it; nothing when none does.
std::optional<TFilterRule> FilterRuleOf(const TPngStreamSample& sample, const TBytes& raw) {
  const std::size_t rowBytes = sample.RowBytes;
  if (rowBytes == 0)
    return std::nullopt;
  const std::size_t rows = std::min(sample.Rows.size() / rowBytes, raw.size() / (rowBytes + 1));
  if (rows == 0)
    return std::nullopt;
  std::vector<std::uint8_t> types(rows);
  for (std::size_t y = 0; y < rows; ++y)
    types[y] = raw[y * (rowBytes + 1)];
  if (types[0] <= 4 && std::all_of(types.begin(), types.end(), [&](std::uint8_t t) { return t == types[0]; }))
    return TFilterRule{{types[0], 0, 0, 0, 0}, 1};
  const TBytes zeros(rowBytes, 0);
  TBytes out(rowBytes + 1);
  for (const TFilterRule& rule : {kMinSumFilter, kPillowFilter, kPillowOptimizeFilter}) {
    bool fits = true;
    for (std::size_t y = 0; fits && y < rows; ++y) {
      FilterRow(sample.Rows.data() + y * rowBytes, y == 0 ? zeros.data() : sample.Rows.data() + (y - 1) * rowBytes,
                rowBytes, sample.PixelBytes, out.data(), rule);
      fits = out[0] == types[y];
    }
    if (fits)
      return rule;
  }
  return std::nullopt;
}

// The zlib settings and the filter rule of FindWriterSettings.
TPngWriterSettings Settings(const TPngStreamSample& sample) {
  TPngWriterSettings found;
  const std::vector<std::uint32_t>& lengths = sample.IdatLengths;
  const TBytes& stream = sample.Start;
  // zlib's header: deflate, a window of at most 32 KiB, no preset dictionary, its check.
  if (stream.size() < 2 || (stream[0] & 0x0F) != 8 || (stream[0] >> 4) > 7 || (stream[1] & 0x20) != 0 ||
      (stream[0] * 256 + stream[1]) % 31 != 0)
    return found;
  TBytes raw(kSampleBytes);
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    throw EOutOfMemory();
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  const int inflated = inflate(&z, Z_SYNC_FLUSH);
  raw.resize(raw.size() - z.avail_out);
  const std::size_t streamEnd = stream.size() - z.avail_in;
  inflateEnd(&z);
  if ((inflated != Z_OK && inflated != Z_STREAM_END && inflated != Z_BUF_ERROR) || raw.empty())
    return found;
  const bool whole = inflated == Z_STREAM_END;
  const TBytes ownStream(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(streamEnd));

  if (const std::optional<TFilterRule> rule = FilterRuleOf(sample, raw))
    found.Filter = *rule;

  // The candidates, those of a common writer with this IDAT size first.
  const int levelClass = stream[1] >> 6;
  std::vector<TPngWriterSettings> candidates;
  for (int window = (stream[0] >> 4) + 8; window <= 15; ++window)
    for (const int strategy : {Z_FILTERED, Z_DEFAULT_STRATEGY, Z_RLE, Z_HUFFMAN_ONLY})
      for (int level = 0; level <= 9; ++level)
        for (const int memLevel : {8, 9, 7, 6, 5, 4, 3, 2, 1}) {
          // Huffman codes and runs do not depend on the level: one of each is enough.
          if (LevelClass(level, strategy) != levelClass ||
              ((strategy == Z_RLE || strategy == Z_HUFFMAN_ONLY) && level != 1))
            continue;
          TPngWriterSettings candidate = found;
          candidate.Level = level;
          candidate.Strategy = strategy;
          candidate.MemLevel = memLevel;
          candidate.WindowBits = window;
          candidates.push_back(candidate);
        }
  // A writer cuts at its IDAT size; a picture in one chunk may be any writer's that it fits.
  auto cutsLikeIt = [&](const TKnownWriter& w) {
    return lengths.size() == 1 ? lengths[0] <= w.IdatBytes : !lengths.empty() && w.IdatBytes == lengths[0];
  };
  auto common = [&](const TPngWriterSettings& c) {
    return std::any_of(std::begin(kKnownWriters), std::end(kKnownWriters), [&](const TKnownWriter& w) {
      return cutsLikeIt(w) && w.Level == c.Level && w.MemLevel == c.MemLevel;
    });
  };
  std::stable_partition(candidates.begin(), candidates.end(), common);
  for (const TPngWriterSettings& candidate : candidates)
    if (Reproduces(candidate, raw, whole, ownStream))
      return candidate;
  return found;
}

} // namespace

TPngWriterSettings FindWriterSettings(const TPngStreamSample& sample) {
  TPngWriterSettings found = Settings(sample);
  found.IdatBytes = IdatBytesOf(sample.IdatLengths, found);
  return found;
}

struct TPngWriterDeflate::TState {
  std::size_t RowBytes = 0;
  unsigned PixelBytes = 0;
  std::uint64_t TotalRows = 0;
  std::uint64_t RowsIn = 0;
  TPngWriterSettings Settings;
  TSink Sink;
  z_stream Z{};
  bool Started = false;
  TBytes Prior, Filtered;
  TBytes Out; // the IDAT chunk being filled
  std::size_t Used = 0;

  ~TState() {
    if (Started)
      deflateEnd(&Z);
  }

  // Deflates `count` bytes, handing each IDAT chunk to the sink once it is full; `finish` ends
  // the stream and hands over the last chunk.
  void Deflate(const std::uint8_t* data, std::size_t count, bool finish) {
    for (;;) {
      const std::size_t now = std::min(count, kMaxCall);
      Z.next_in = const_cast<Bytef*>(data);
      Z.avail_in = static_cast<uInt>(now);
      data += now;
      count -= now;
      const int flush = finish && count == 0 ? Z_FINISH : Z_NO_FLUSH;
      int result = Z_OK;
      do {
        if (Used == Out.size()) {
          if (Settings.IdatBytes == 0) {
            Out.resize(Out.size() * 2);
          } else {
            Sink(Out.data(), Used);
            Used = 0;
          }
        }
        const std::size_t room = std::min(Out.size() - Used, kMaxCall);
        Z.next_out = Out.data() + Used;
        Z.avail_out = static_cast<uInt>(room);
        result = deflate(&Z, flush);
        if (result == Z_STREAM_ERROR)
          throw std::logic_error("deflate");
        Used += room - Z.avail_out;
      } while (Z.avail_in > 0 || Z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
      if (count == 0)
        break;
    }
    if (finish && Used > 0)
      Sink(Out.data(), Used);
  }
};

TPngWriterDeflate::TPngWriterDeflate(std::size_t rowBytes, unsigned pixelBytes, std::uint64_t rows,
                                     const TPngWriterSettings& settings, TSink sink)
    : F(std::make_unique<TState>()) {
  TState& s = *F;
  s.RowBytes = rowBytes;
  s.PixelBytes = pixelBytes;
  s.TotalRows = rows;
  s.Settings = settings;
  s.Sink = std::move(sink);
  const int result =
      deflateInit2(&s.Z, settings.Level, Z_DEFLATED, settings.WindowBits, settings.MemLevel, settings.Strategy);
  if (result == Z_MEM_ERROR)
    throw EOutOfMemory();
  if (result != Z_OK)
    throw std::invalid_argument("TPngWriterSettings");
  s.Started = true;
  s.Prior.assign(rowBytes, 0);
  s.Filtered.resize(rowBytes + 1);
  s.Out.resize(settings.IdatBytes == 0 ? kWindow : settings.IdatBytes);
}

TPngWriterDeflate::~TPngWriterDeflate() = default;

void TPngWriterDeflate::AddRow(const std::uint8_t* row) {
  TState& s = *F;
  if (s.RowsIn >= s.TotalRows)
    throw std::logic_error("TPngWriterDeflate: more rows than announced");
  FilterRow(row, s.Prior.data(), s.RowBytes, s.PixelBytes, s.Filtered.data(), s.Settings.Filter);
  std::memcpy(s.Prior.data(), row, s.RowBytes);
  ++s.RowsIn;
  s.Deflate(s.Filtered.data(), s.Filtered.size(), s.RowsIn == s.TotalRows);
}

std::uint64_t TPngWriterDeflate::RowsDone() const { return F->RowsIn; }

} // namespace quarvel
