// A shared library that leaves a mark when it is loaded: its constructor creates the file
// VELTRANO_LIBRARY_MARK. No tunnel core (it has none of the core's symbols). The system tests
// give it to the root helper to see whether the helper loaded it.
#include <fcntl.h>
#include <unistd.h>

namespace {
__attribute__((constructor)) void leaveMark() {
  const int fd = ::open(VELTRANO_LIBRARY_MARK, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}
}  // namespace
