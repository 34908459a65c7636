#include "base/allocator.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace norvan {

void TuneAllocator() {
#if defined(__GLIBC__)
  constexpr int kTrimThreshold = 1 << 20;
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

}  // namespace norvan
