#include "CoreDumps.h"

#include <mutex>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace quarvel {

namespace {

std::mutex gLock;
int gHolders = 0;
int gDumpable = 1;
struct rlimit gCoreLimit {};
bool gLimitKept = false;

void Hold() {
  const std::lock_guard<std::mutex> lock(gLock);
  if (gHolders++ > 0)
    return;
  gDumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  gLimitKept = ::getrlimit(RLIMIT_CORE, &gCoreLimit) == 0;
  // Not dumpable also keeps other processes of the user from reading our memory through ptrace
  // or /proc; the limit covers the case where a setting elsewhere makes us dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {};
  none.rlim_max = gLimitKept ? gCoreLimit.rlim_max : 0;
  ::setrlimit(RLIMIT_CORE, &none);
}

void Release() {
  const std::lock_guard<std::mutex> lock(gLock);
  if (--gHolders > 0)
    return;
  if (gLimitKept)
    ::setrlimit(RLIMIT_CORE, &gCoreLimit);
  if (gDumpable > 0)
    ::prctl(PR_SET_DUMPABLE, gDumpable, 0, 0, 0);
}

} // namespace

TNoCoreDumps::TNoCoreDumps() { Hold(); }
TNoCoreDumps::TNoCoreDumps(const TNoCoreDumps&) { Hold(); }
TNoCoreDumps::~TNoCoreDumps() { Release(); }

} // namespace quarvel
