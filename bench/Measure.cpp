/*
 * Replaces global operator new and delete so that every C++ allocation on any thread updates two
 * relaxed atomic counters, which heapCount reads: the usable bytes of live blocks and the number
 * of allocations. Around them sit paired sample statistics, the malloc arenas' bytes in use, the
 * resident set, parsing of the count argument, and the failing and printing helpers the benchmarks
 * share.
 */
#include "bench/Measure.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

namespace bench {
namespace {
std::atomic<int64_t> liveBytes{0};
// Only grows: release never subtracts from it, so it counts successful allocations ever made.
std::atomic<int64_t> allocations{0};

void* allocate(size_t size, size_t alignment) {
  void* block = nullptr;
  // malloc already meets alignments up to max_align_t. A zero size becomes 1, so each new returns
  // a distinct non-null block.
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else {
    // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes at 64
    // become (100 + 63) / 64 * 64 = 128.
    block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (block == nullptr) return nullptr;
  // The usable size is counted rather than the requested one, so release can subtract the same
  // figure from the block alone, with no size passed in.
  liveBytes.fetch_add(static_cast<int64_t>(::malloc_usable_size(block)), std::memory_order_relaxed);
  allocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void release(void* block) {
  if (block == nullptr) return;
  liveBytes.fetch_sub(static_cast<int64_t>(::malloc_usable_size(block)), std::memory_order_relaxed);
  std::free(block);
}

void* allocateOrThrow(size_t size, size_t alignment) {
  void* block = allocate(size, alignment);
  // The throwing forms of new turn a null block into bad_alloc. The nothrow forms call allocate
  // directly and return null.
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Sorts a copy, so values_ keeps its insertion order for medianRatioTo's pairing by index. Empty
// gives 0. For example, 3, 1, 2, 4 sort to 1, 2, 3, 4; middle is 2, and the median is (2 + 3) / 2
// = 2.5.
double Samples::median() const {
  if (values_.empty()) return 0;
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  size_t middle = sorted.size() / 2;
  return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Pairs stop at the shorter side. A pair whose other value is not positive is skipped, and if no
// pair is left the result is 0.
double Samples::medianRatioTo(const Samples& other) const {
  Samples ratios;
  for (size_t i = 0; i < std::min(values_.size(), other.values_.size()); ++i) {
    if (other.values_[i] > 0) ratios.add(values_[i] / other.values_[i]);
  }
  return ratios.median();
}

double Samples::min() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }

HeapCount heapCount() {
  return {liveBytes.load(std::memory_order_relaxed), allocations.load(std::memory_order_relaxed)};
}

int64_t mallocInUse() { return static_cast<int64_t>(::mallinfo2().uordblks); }

// The second statm field is resident pages, turned into bytes by the page size. If the file cannot
// be read, the result is 0.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

long countArgument(int argc, char** argv, long fallback, long least, long most) {
  if (argc < 2) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(argv[1], &end, 10);
  // Rejects extra arguments, overflow, an argument with no digits, trailing text and values out of
  // bounds. For example, "12x" leaves end on 'x' and exits with status 2.
  if (argc > 2 || errno != 0 || end == argv[1] || *end != '\0' || value < least || value > most) {
    std::fprintf(stderr, "usage: %s [count from %ld to %ld; %ld when not given]\n", argv[0], least, most, fallback);
    std::exit(2);  // NOLINT(concurrency-mt-unsafe): the arguments are read before any thread starts
  }
  return value;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  // stdout is flushed by hand because _Exit skips the stream flushing that exit would do.
  std::fflush(stdout);
  std::_Exit(1);
}

std::string format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void printRatio(const std::string& name, double ratio, const std::string& detail, double goal) {
  std::printf("%s: %s (%s; goal <= %s)\n", name.c_str(), format(ratio, 2).c_str(), detail.c_str(),
              format(goal, 2).c_str());
  std::fflush(stdout);
}

void printFigure(const std::string& name, double value, const std::string& unit, const std::string& detail) {
  // Values of 100 or more print with no decimals and smaller ones with one: 256.4 prints 256, and
  // 42.37 prints 42.4.
  std::printf("%s: %s %s (%s)\n", name.c_str(), format(value, value >= 100 ? 0 : 1).c_str(), unit.c_str(),
              detail.c_str());
  std::fflush(stdout);
}

}  // namespace bench

// The benchmarks' own allocator: counts every block that C++ code allocates, on every thread.
void* operator new(size_t size) { return bench::allocateOrThrow(size, alignof(std::max_align_t)); }
void* operator new[](size_t size) { return bench::allocateOrThrow(size, alignof(std::max_align_t)); }
void* operator new(size_t size, std::align_val_t alignment) {
  return bench::allocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return bench::allocateOrThrow(size, static_cast<size_t>(alignment));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return bench::allocate(size, alignof(std::max_align_t));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return bench::allocate(size, alignof(std::max_align_t));
}
// Every delete form ends in release whatever size or alignment it is given, since the counted size
// is read from the block itself.
void operator delete(void* block) noexcept { bench::release(block); }
void operator delete[](void* block) noexcept { bench::release(block); }
void operator delete(void* block, size_t) noexcept { bench::release(block); }
void operator delete[](void* block, size_t) noexcept { bench::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { bench::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { bench::release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { bench::release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { bench::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { bench::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { bench::release(block); }
