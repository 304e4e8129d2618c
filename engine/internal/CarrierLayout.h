// Where the carrier stream of a plain or protected file lies in a picture: which samples carry
// which of its bits, the walks that write and read them, and how those walks tell their progress.
// The engine's operations (UKManage.cpp) speak of carrier bytes only: a header, a file, the bytes
// behind them; a layout says which pixels carry them. (A keyed file has no carrier stream: it is
// spread by its own keyed walk, internal/KeyedCarrier.h.)
//
// The column layout (ColumnLayout.h) is the one every carrier has had so far, walked by the
// kernels of CarrierWalk.h in blocks of rows (CarrierBlocks.h).
#pragma once

#include "CarrierBlocks.h"

#include <cstdint>

namespace quarvel {

class TCarrierLayout {
public:
  virtual ~TCarrierLayout() = default;

  // The pixels of the walk that carrier bytes [0, bytes) take.
  virtual std::uint64_t PixelsOf(std::uint64_t bytes) const = 0;
  // How many whole carrier bytes `pixels` pixels hold.
  virtual std::uint64_t BytesIn(std::uint64_t pixels) const = 0;

  // Writes carrier bytes [0, count) of `stream`, which is readable for 24 bytes beyond them. In
  // memory the picture changes in place; with `out`, the whole picture file is written to it in
  // file order. done() hears how many pixels of the walk are through, last PixelsOf(count).
  virtual void Write(const TWritablePictureBytes& picture, TOutput* out, const std::uint8_t* stream,
                     std::uint64_t count, const TWalkDone& done, const TWalkSettings& settings) const = 0;
  // Reads carrier bytes [first, end) into `bytes`, which start out as 0 and reach 16 bytes beyond
  // them; done() as for Write.
  virtual void Read(const TPictureBytes& picture, std::uint64_t first, std::uint64_t end, std::uint8_t* bytes,
                    const TWalkDone& done, const TWalkSettings& settings) const = 0;

  // A reading walk tells its progress in the steps that the walk handling one pixel at a time
  // tells: how many a walk over the whole picture tells, how many are told before the walk
  // reaches pixel `pixel`, and how many a walk tells that stops as soon as carrier byte
  // `bytes` - 1 is complete (a header reading).
  virtual std::uint64_t ReadSteps(const TBitmapLayout& picture) const = 0;
  virtual std::uint64_t ReadStepsBefore(const TBitmapLayout& picture, std::uint64_t pixel) const = 0;
  virtual std::uint64_t ReadStepsOfBytes(const TBitmapLayout& picture, std::uint64_t bytes) const = 0;
};

// The column layout, with the fastest kernels the processor runs.
const TCarrierLayout& ColumnLayout();
// The layout of every carrier the engine writes and reads.
inline const TCarrierLayout& CarrierLayout() { return ColumnLayout(); }

} // namespace quarvel
