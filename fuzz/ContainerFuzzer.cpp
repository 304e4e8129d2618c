// Arbitrary bytes at the reader of protected containers, the password "fuzz" (the seeds in
// fuzz/seeds/container are sealed with it). A head that asks for more than the cheapest key
// derivation is only read, so that a run stays fast. Promises: only EProtectionError (or a lack of
// memory) comes out; the writer is started at most once and never gets more bytes than the
// opened file announced; what opens whole is exactly as long as announced.
#include "FuzzSupport.h"
#include "Protected.h"

#include <new>

using namespace quarvel;
using quarvel::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const protect::TSecret password(std::string_view("fuzz"));
  try {
    const protect::TContainerHead head = protect::ReadContainerHead(data, size);
    const protect::TKdfLimits cheapest = protect::SmallestLimits();
    if (head.Limits.Ops != cheapest.Ops || head.Limits.Memory != cheapest.Memory)
      return 0;
    int starts = 0;
    std::uint64_t announced = 0, written = 0;
    protect::Open(data, size, password, [&](const protect::TOpened& opened) {
      ++starts;
      announced = opened.Size;
      Check(opened.Extension.size() <= protect::kMaxExtensionBytes, "extension longer than allowed");
      Check(opened.Extension.find('/') == std::string::npos, "extension with a slash");
      return [&](const std::uint8_t*, std::size_t count) {
        written += count;
        Check(written <= announced, "more bytes written than announced");
      };
    });
    Check(starts == 1, "an opened container started its writer other than once");
    Check(written == announced, "an opened container wrote other than its announced size");
  } catch (const protect::EProtectionError&) {
  } catch (const EOutOfMemory&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
