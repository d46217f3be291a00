// Pinning the process behind a request: the kernel's word about which open files a process
// holds, and whether it is still the process that was pinned.
#include "platform/security/CallerProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/SystemError.h"

namespace {

using platform::security::CallerProcess;

// Sends `fd` over the unix socket `channel`; or receives one from it (-1 when none came).
void sendDescriptor(int channel, int fd) {
  char mark = 'd';
  iovec data{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr note{};
  note.msg_iov = &data;
  note.msg_iovlen = 1;
  note.msg_control = control;
  note.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&note);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof(int));
  [[maybe_unused]] ssize_t sent = ::sendmsg(channel, &note, 0);
}
int receiveDescriptor(int channel) {
  char mark = 0;
  iovec data{&mark, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr note{};
  note.msg_iov = &data;
  note.msg_iovlen = 1;
  note.msg_control = control;
  note.msg_controllen = sizeof control;
  if (::recvmsg(channel, &note, MSG_CMSG_CLOEXEC) != 1 || CMSG_FIRSTHDR(&note) == nullptr) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&note)), sizeof(int));
  return fd;
}

// A child that holds the descriptors it inherited until told to exit. `first` runs in it right
// after the fork (it may change its uids, or make a socket pair and hand one end over `channel`).
class Child {
 public:
  explicit Child(const std::function<void(int channel)>& first = {}) {
    int fds[2];
    int channel[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      if (first) first(channel[1]);
      char byte = 0;
      [[maybe_unused]] ssize_t n = ::read(fds[0], &byte, 1);
      ::_exit(0);
    }
    ::close(channel[1]);
    channel_ = channel[0];
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Child() {
    end();
    if (channel_ >= 0) ::close(channel_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Lets it exit without reaping it: it stays a zombie until end().
  void exitUnreaped() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int channel() const { return channel_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int channel_ = -1;
};

// In a child: makes a socket pair and hands one end to the parent.
void handOverASocketPair(int channel) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(1);
  sendDescriptor(channel, pair[0]);
}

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

// The uids a process runs with must all be the caller's: a child that kept the caller's uid as
// one of them only (setresuid) is someone else's process.
TEST(CallerProcess, IsPinnedOnlyWhenItsRealAndEffectiveUidsAreBothTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing uids needs root";
  constexpr uid_t kCaller = 4242;
  constexpr uid_t kOther = 4343;
  struct Case {
    const char* what;
    uid_t real;
    uid_t effective;
    bool pinned;
  };
  for (const Case& c : {Case{"both the caller's", kCaller, kCaller, true},
                        Case{"only the effective uid the caller's", kOther, kCaller, false},
                        Case{"only the real uid the caller's", kCaller, kOther, false}}) {
    SCOPED_TRACE(c.what);
    Child child([&c](int channel) {
      if (::setresuid(c.real, c.effective, c.effective) != 0) ::_exit(1);
      handOverASocketPair(channel);
    });
    const int socket = receiveDescriptor(child.channel());
    ASSERT_GE(socket, 0);
    std::string why;
    EXPECT_EQ(CallerProcess::pin(child.pid(), kCaller, why).has_value(), c.pinned) << why;
    bool unsupported = false;
    EXPECT_EQ(CallerProcess::madeBy(socket, kCaller, unsupported, why).has_value(), c.pinned) << why;
    EXPECT_FALSE(unsupported);
    ::close(socket);
  }
}

// A maker that has exited is not pinned, whether or not its parent has reaped it yet: its pid
// may be given to another process as soon as it is.
TEST(CallerProcess, AMakerThatHasExitedIsNotPinnedEvenBeforeItIsReaped) {
  ASSERT_TRUE(CallerProcess::makersKnown()) << "this kernel names no socket's maker (SO_PEERPIDFD)";
  Child child(handOverASocketPair);
  const int socket = receiveDescriptor(child.channel());
  ASSERT_GE(socket, 0);
  std::string why;
  bool unsupported = false;
  EXPECT_TRUE(CallerProcess::madeBy(socket, ::getuid(), unsupported, why)) << why;
  child.exitUnreaped();
  EXPECT_FALSE(CallerProcess::madeBy(socket, ::getuid(), unsupported, why)) << "a zombie was pinned";
  EXPECT_FALSE(unsupported) << "an exited maker is no reason to look for it by its pid";
  child.end();
  EXPECT_FALSE(CallerProcess::madeBy(socket, ::getuid(), unsupported, why));
  EXPECT_FALSE(unsupported);
  ::close(socket);
}

TEST(CallerProcess, ANonSocketNamesNoMakerAndIsNoReasonToLookForOne) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  std::string why;
  bool unsupported = true;
  EXPECT_FALSE(CallerProcess::madeBy(pipeEnds[0], ::getuid(), unsupported, why));
  EXPECT_FALSE(unsupported) << "only a kernel without SO_PEERPIDFD lets the caller be looked for by its pid";
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// The layout of clone3's arguments (linux/sched.h, CLONE_ARGS_SIZE_VER2).
struct CloneArguments {
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};

// A process made at `pid` (clone3's set_tid, which needs root) that holds what this process holds
// until the other end of the pipe `release` is closed; -1 when it cannot be made. It runs no code
// but system calls.
pid_t processAt(pid_t pid, const int release[2]) {
  pid_t wanted[1] = {pid};
  CloneArguments arguments{};
  arguments.exitSignal = SIGCHLD;
  arguments.setTid = reinterpret_cast<uint64_t>(wanted);
  arguments.setTidSize = 1;
  const long made = ::syscall(SYS_clone3, &arguments, sizeof arguments);
  if (made == 0) {
    char byte = 0;
    ::syscall(SYS_close, release[1]);
    ::syscall(SYS_read, release[0], &byte, 1);
    ::syscall(SYS_exit_group, 0);
  }
  return static_cast<pid_t>(made);
}

// Once the pinned process has gone, whatever has its pid now holds nothing of it, even the very
// open file it held.
TEST(CallerProcess, APinnedProcessThatHasGoneHoldsNothingWhoeverHasItsPidNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a process at a given pid needs root";
  platform::foundation::FileDescriptor shared(::open("/proc/self/exe", O_RDONLY));  // inherited by both
  ASSERT_TRUE(shared.valid());
  Child child;
  std::string why;
  auto pinned = CallerProcess::pin(child.pid(), ::getuid(), why);
  ASSERT_TRUE(pinned) << why;
  ASSERT_TRUE(pinned->holds(shared.fd));
  const pid_t pid = child.pid();
  child.end();
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t successor = processAt(pid, release);
  const int failure = errno;
  ::close(release[0]);
  if (successor < 0) {
    ::close(release[1]);
    GTEST_SKIP() << "no process could be made at pid " << pid << ": "
                 << platform::foundation::systemErrorText(failure);
  }
  ASSERT_EQ(successor, pid);
  EXPECT_FALSE(pinned->alive());
  EXPECT_FALSE(pinned->holds(shared.fd)) << "the process now at its pid lent it its files";
  ::close(release[1]);
  ::waitpid(successor, nullptr, 0);
}

}  // namespace
