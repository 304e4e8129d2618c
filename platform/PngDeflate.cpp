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
               std::uint8_t* out) {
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
  const auto best = static_cast<std::size_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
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

} // namespace quarvel
