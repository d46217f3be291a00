// The in-process XPC transport, for unit tests: services are C++ objects living in this
// process, launched on demand from the machine's jobs.
//
// A job names an installed program file; the program is the first line of that file, and the
// test registers what each program runs with addProgram(). So installing a different helper
// build really changes what the next launch runs.
//
// Messages reach the service object synchronously on the sender's thread; its replies, the
// proxies' error handlers and the connection events run on one reply thread of this transport.
// settle() waits for that thread to be idle (hand it to VirtualQueue::addSettler).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/Launchd.h"
#include "platform/dispatch/SerialThread.h"
#include "platform/xpc/Transport.h"

namespace platform::xpc {

// What a launched service runs. receive() may be called on any thread; the sink may be called
// at once, later from any thread, or never. One-way messages get an empty sink.
class ServiceObject {
 public:
  virtual ~ServiceObject() = default;
  virtual void receive(const Message& message, ReplySink reply) = 0;
};

// Handed to a program when it is launched: ends the process (as exit() or a crash would).
using ExitProcess = std::function<void()>;
using Program = std::function<std::shared_ptr<ServiceObject>(ExitProcess exit)>;

class InProcessServices final : public Transport,
                                public machine::Launchd,
                                public std::enable_shared_from_this<InProcessServices> {
 public:
  explicit InProcessServices(uid_t privilegedUid);
  ~InProcessServices() override;

  // Transport.
  OpenedLink open(const std::string& serviceName, bool privileged, LinkEvents events) override;

  // Launchd.
  bool submitJob(const machine::LaunchJob& job, std::string& error) override;

  // Test knobs.
  // The next connection resumed on this machine gets no link: its proxies do not conform to
  // their interface, and their error handler is first given `error`, if any.
  struct ProxyFailure {
    std::optional<foundation::Error> error;
  };
  void addProgram(const std::string& name, Program program);
  void removeJob(const std::string& label);
  void refuseJobs(std::optional<std::string> reason);  // submitJob fails with this reason
  void failNextProxy(ProxyFailure failure);
  // Every message to a running service is refused with `error` (as a helper refuses a caller)
  // instead of reaching it; nothing: delivered again.
  void refuseMessages(std::optional<foundation::Error> error);
  void crash(const std::string& serviceName);  // the running process dies, if any
  [[nodiscard]] int launches(const std::string& serviceName) const;
  [[nodiscard]] bool isRunning(const std::string& serviceName) const;
  [[nodiscard]] std::optional<machine::LaunchJob> job(const std::string& label) const;

  void runOnReplyThread(dispatch::Task task) { replies_.post(std::move(task)); }
  void settle() { replies_.drain(); }

 private:
  class LinkImpl;
  struct Process;
  friend class LinkImpl;

  // Launches the job for the name. Returns nothing when it cannot be launched or its user is
  // refused for a privileged link. Called with mutex_ held.
  std::shared_ptr<Process> launchLocked(const std::string& serviceName, bool privileged);
  void exitProcess(const std::weak_ptr<Process>& process);
  // Hands a reply to its handler on the reply thread. Called with mutex_ held, which keeps the
  // replies in the order of their tasks.
  void postDeliveryLocked(ReplyHandler&& handler, Reply&& reply);
  void runDelivery();

  const uid_t privilegedUid_;
  // Guards every field below but replies_, and every link's state. Declared before the reply
  // thread, like the deliveries, which the thread may still run as it goes.
  mutable std::mutex mutex_;
  // Replies on their way to the reply thread, oldest first: each delivery task posted there runs
  // the oldest one. Kept apart from the task, so that a reply needs no block of its own.
  struct Delivery {
    Delivery() = default;
    Delivery(ReplyHandler&& handler, Reply&& reply) : handler(std::move(handler)), reply(std::move(reply)) {}
    ReplyHandler handler;
    Reply reply;
  };
  std::vector<Delivery> deliveries_;
  size_t nextDelivery_ = 0;
  dispatch::SerialThread replies_;
  std::map<std::string, Program> programs_;
  std::map<std::string, machine::LaunchJob> jobs_;
  std::map<std::string, std::shared_ptr<Process>> running_;
  std::map<std::string, int> launches_;
  std::optional<std::string> refuseJobs_;
  std::optional<ProxyFailure> proxyFailure_;
  std::optional<foundation::Error> refusal_;
};

}  // namespace platform::xpc
