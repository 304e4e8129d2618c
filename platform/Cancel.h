// A request to stop a long run, made on one thread (the window's "Abbrechen") and heard on the
// thread that does the work: the work looks at it at each of its steps and ends with ECancelled,
// which, like every error, leaves no file behind (a file is written through a temporary one that
// only a completed run puts in place).
#pragma once

#include "Errors.h"

#include <atomic>

namespace quarvel {

class TCancel {
public:
  // From any thread; the run stops at its next step.
  void Request() noexcept { FRequested.store(true, std::memory_order_relaxed); }
  // Before a run starts: an earlier request belongs to an earlier run.
  void Reset() noexcept { FRequested.store(false, std::memory_order_relaxed); }
  bool Requested() const noexcept { return FRequested.load(std::memory_order_relaxed); }
  // Raises ECancelled when the run was asked to stop.
  void Check() const {
    if (Requested())
      throw ECancelled();
  }

private:
  std::atomic<bool> FRequested{false};
};

} // namespace quarvel
