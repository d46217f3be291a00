// The process's standard output, one whole line at a time.
//
// printLine() may be called from any thread; each line reaches the output in one piece, so
// lines of different threads never interleave. A line is shown as text from outside is
// (ShownText.h): it holds the helper's words, a peer's error, a UI layer's message, and none of
// them may end the line early or reach the terminal with a control character. Tests capture the lines instead with
// OutputCapture. Other writers to standard output (an interactive console) take
// lockOutput() around their own writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

void printLine(std::string_view line);

// Serialises writes to standard output; hold it while writing anything else there.
[[nodiscard]] std::unique_lock<std::mutex> lockOutput();

// While alive, printLine() records lines here, as they would be written, instead of writing them.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  void clear();

 private:
  friend void printLine(std::string_view line);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  OutputCapture* previous_;
};

}  // namespace platform::foundation
