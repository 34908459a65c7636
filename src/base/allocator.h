// Process-wide tuning of the C allocator, applied once at program start.
#pragma once

namespace norvan {

// glibc hands the free top of a heap back to the kernel as soon as it exceeds 128 KiB, with an
// madvise whose TLB shootdown costs more than the work around it. The API answers and the
// packet path allocate and free buffers of tens of kilobytes per request, so every request
// paid that. Keeping up to 1 MiB per heap doubles the /status throughput and halves its p99
// (docs/benchmarks.md), at a bounded cost in resident memory. No effect on other C libraries.
void TuneAllocator();

}  // namespace norvan
