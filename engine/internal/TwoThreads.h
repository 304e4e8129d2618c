// The two threads of a walk: the calling thread and one helper, and the first error of either.
// Not part of the engine's interface.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <utility>

namespace quarvel::walk {

// Whether this process may run on two processors at once; on one, a helper thread would only
// take turns with the calling thread.
inline bool TwoProcessors() {
  static const bool two = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) >= 2
                                                       : std::thread::hardware_concurrency() >= 2;
  }();
  return two;
}

// Where the two threads meet: a lock and a signal for what they share, and the first error,
// which ends the work of both.
struct TShared {
  std::mutex Mutex;
  std::condition_variable Changed;
  bool Failed = false;
  std::exception_ptr Error;

  void Fail(std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(Mutex);
    if (!Failed)
      Error = std::move(error);
    Failed = true;
    Changed.notify_all();
  }
};

// Runs work(false, false) on a helper thread and work(true, alone) on this one, alone being true
// when no helper could be started; both have ended when it returns, and the first error of
// either is raised.
template <class Work> void RunOnTwoThreads(TShared& shared, Work&& work) {
  auto guarded = [&](bool caller, bool alone) {
    try {
      work(caller, alone);
    } catch (...) {
      shared.Fail(std::current_exception());
    }
  };
  std::thread helper;
  try {
    helper = std::thread(guarded, false, false);
  } catch (const std::system_error&) {
  }
  guarded(true, !helper.joinable());
  if (helper.joinable())
    helper.join();
  if (shared.Error)
    std::rethrow_exception(shared.Error);
}

} // namespace quarvel::walk
