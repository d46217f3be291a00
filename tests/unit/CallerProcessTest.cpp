// Pinning the process behind a request: the kernel's word about which open files a process
// holds, and whether it is still the process that was pinned.
#include "platform/security/CallerProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::security::CallerProcess;

// A child that holds the descriptors it inherited until told to exit.
class Child {
 public:
  Child() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(CallerProcess, HoldsOnlyTheOpenFileItHasItselfNotAnotherOpeningOfTheSameFile) {
  platform::foundation::FileDescriptor shared(::open("/proc/self/exe", O_RDONLY));  // inherited by the child
  ASSERT_TRUE(shared.valid());
  Child child;
  platform::foundation::FileDescriptor later(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));  // the same file, opened anew
  ASSERT_GT(child.pid(), 0);
  std::string why;
  auto pinned = CallerProcess::pin(child.pid(), ::getuid(), why);
  ASSERT_TRUE(pinned) << why;
  EXPECT_TRUE(pinned->holds(shared.fd));
  EXPECT_FALSE(pinned->holds(later.fd));
  EXPECT_TRUE(pinned->alive());
  EXPECT_GT(pinned->startTime(), 0u);

  child.end();
  EXPECT_FALSE(pinned->alive());
  EXPECT_FALSE(pinned->holds(shared.fd)) << "a process that is gone holds nothing";
}

TEST(CallerProcess, IsNotPinnedForAnotherUidOrAPidWithoutAProcess) {
  Child child;
  std::string why;
  EXPECT_FALSE(CallerProcess::pin(child.pid(), ::getuid() + 1, why));
  EXPECT_NE(why.find("runs as uid"), std::string::npos) << why;
  const pid_t gone = child.pid();
  child.end();
  EXPECT_FALSE(CallerProcess::pin(gone, ::getuid(), why));
  EXPECT_FALSE(CallerProcess::pin(0, ::getuid(), why));
}

}  // namespace
