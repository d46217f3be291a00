// What the benchmarks measure with: samples and their order statistics, the process's heap as
// counted by its own operator new/delete and as glibc sees it, and its resident set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Microseconds from `start` to now.
double microsSince(Clock::time_point start);

class Samples {
 public:
  void add(double value) { values_.push_back(value); }
  [[nodiscard]] double median() const;
  [[nodiscard]] double min() const;
  [[nodiscard]] size_t size() const { return values_.size(); }
  // The median of the ratios of sample i here to sample i of `other`: pairs taken side by side
  // share the load of their moment, so their ratios drift less than either side.
  [[nodiscard]] double medianRatioTo(const Samples& other) const;

 private:
  std::vector<double> values_;
};

// What the counting operator new has seen so far (every thread).
struct HeapCount {
  int64_t liveBytes = 0;    // usable size of the blocks still allocated
  int64_t allocations = 0;  // calls of operator new, ever
};
HeapCount heapCount();

// Bytes in use in every malloc arena (mallinfo2), C allocations (sd-bus's) included.
int64_t mallocInUse();
// Resident set size in bytes.
int64_t residentBytes();

// The count given as the program's only argument, or `fallback` without one. Anything but a
// whole number from `least` to `most` ends the program with its usage.
long countArgument(int argc, char** argv, long fallback, long least, long most);

// Ends a run that went wrong: `what` on its own line to standard error, what was printed so far
// flushed, and the process gone at once with status 1. The machine's threads may still be
// running, so no static object is destroyed under them.
[[noreturn]] void fail(const std::string& what);

// One line of a ratio: "<name>: <ratio> (<detail>; goal <= <goal>)".
void printRatio(const std::string& name, double ratio, const std::string& detail, double goal);
// One line of a figure with its unit and the goal it is held against, if any.
void printFigure(const std::string& name, double value, const std::string& unit, const std::string& detail);

std::string format(double value, int decimals);

}  // namespace bench
