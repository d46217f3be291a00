/*
 * Writes each printLine() text to standard output as one shownText() line under a single
 * process-wide mutex, or, while an OutputCapture is alive, appends it to that capture instead.
 * Captures stack through previous_, so they must end in reverse order of creation. Each capture's
 * own mutex guards its lines, so lines() and clear() may run while printing goes on.
 */
#include "platform/foundation/StandardOutput.h"

#include <unistd.h>

#include <cerrno>

#include "platform/foundation/ShownText.h"

namespace platform::foundation {
namespace {
// A function-local static exists from its first use, whenever that comes.
std::mutex& outputMutex() {
  static std::mutex mutex;
  return mutex;
}
OutputCapture* capture = nullptr;  // guarded by outputMutex()

// Loops because write() may take only part of the text; an interrupted call is retried, and any
// other failure drops the rest.
void writeAll(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard output
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}
}  // namespace

std::unique_lock<std::mutex> lockOutput() { return std::unique_lock(outputMutex()); }

void printLine(std::string_view line) {
  // Escaped before the lock is taken, so the lock is held only for the write or the push.
  std::string text = shownText(line);
  auto lock = lockOutput();
  if (capture != nullptr) {
    std::lock_guard captured(capture->mutex_);
    capture->lines_.push_back(std::move(text));
    return;
  }
  // The newline is added after escaping, so the text's own line breaks show as "\x0a" and only
  // this one ends the line.
  text.push_back('\n');
  writeAll(text);
}

OutputCapture::OutputCapture() {
  auto lock = lockOutput();
  previous_ = capture;
  capture = this;
}

OutputCapture::~OutputCapture() {
  auto lock = lockOutput();
  capture = previous_;
}

std::vector<std::string> OutputCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

void OutputCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace platform::foundation
