#include "platform/xpc/DBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/StandardOutput.h"
#include "platform/foundation/SystemError.h"
#include "platform/xpc/DBusWire.h"
#include "platform/xpc/ReplyWindow.h"

namespace platform::xpc {

// Counts the loops of released links that are still leaving the bus.
class LinkThreads {
 public:
  void released() {
    std::lock_guard lock(mutex_);
    ++leaving_;
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      --leaving_;
    }
    changed_.notify_all();
  }
  void waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return leaving_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards leaving_
  std::condition_variable changed_;
  int leaving_ = 0;
};

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr uint64_t kWaitForever = UINT64_MAX;
// The bus's own answers: the owner of a name and its uid.
constexpr std::chrono::microseconds kBusLookupTimeout = std::chrono::seconds(2);
// Activating the service: the bus starts it and it takes its name.
constexpr std::chrono::microseconds kActivationTimeout = std::chrono::seconds(8);
// How long the transport's end waits for released links to leave the bus.
constexpr std::chrono::milliseconds kReleasedLinksWait = std::chrono::seconds(3);

struct BusError {
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  ~BusError() { sd_bus_error_free(&error); }
};

struct MessageRef {
  sd_bus_message* message = nullptr;
  ~MessageRef() { sd_bus_message_unref(message); }
};

// Errors that say the peer went away rather than that it refused the message.
bool peerIsGone(const char* name) {
  return name != nullptr && (std::strcmp(name, SD_BUS_ERROR_NO_REPLY) == 0 ||
                             std::strcmp(name, SD_BUS_ERROR_SERVICE_UNKNOWN) == 0 ||
                             std::strcmp(name, SD_BUS_ERROR_NAME_HAS_NO_OWNER) == 0 ||
                             std::strcmp(name, SD_BUS_ERROR_DISCONNECTED) == 0);
}

foundation::Error notSentError(const std::string& why) {
  return {"org.freedesktop.DBus.Error.Failed", EIO, "The message could not be sent: " + why + "."};
}

// Runs one handler of the link's user. A handler that throws is reported in one line and the
// link goes on: the exception must not cross sd-bus or end the reply thread.
template <typename Run>
void runHandler(const std::string& serviceName, Run&& run, const char* failed = "a handler failed") {
  try {
    try {
      run();
    } catch (const std::exception& e) {
      foundation::printLine("XPC connection to " + serviceName + ": " + failed + ": " + e.what());
    } catch (...) {
      foundation::printLine("XPC connection to " + serviceName + ": " + failed + ": unknown exception");
    }
  } catch (...) {
    // Not even the report could be made; the link goes on regardless.
  }
}

// One call to the bus itself, waiting at most `timeout`.
template <typename... Args>
int callBus(sd_bus* bus, const char* member, std::chrono::microseconds timeout, MessageRef& reply, const char* types,
            Args... args) {
  MessageRef call;
  BusError error;
  int r = sd_bus_message_new_method_call(bus, &call.message, kBusName, kBusPath, kBusName, member);
  if (r >= 0) r = sd_bus_message_append(call.message, types, args...);
  if (r >= 0) r = sd_bus_call(bus, call.message, static_cast<uint64_t>(timeout.count()), &error.error, &reply.message);
  return r;
}

class LoopState;

struct Pending {
  LoopState* state = nullptr;
  uint64_t id = 0;
  sd_bus_slot* slot = nullptr;
  bool limited = false;  // sent with a reply limit
  ReplyHandler onReply;
  ErrorHandler onError;
};

// A handler the loop runs once it has let go of the bus: a reply, an error, or an event.
struct Delivery {
  ReplyHandler onReply;
  Reply reply;
  ErrorHandler onError;
  foundation::Error error;
  const std::function<void()>* event = nullptr;
  bool dropped = false;  // only let go, never run
};

// What a link still holds when it ends; let go once the link's lock is.
struct Leftovers {
  std::map<uint64_t, std::unique_ptr<Pending>> pending;
  std::deque<Outgoing> waiting;
  std::vector<Outgoing> posted;
  std::vector<Delivery> deliveries;
};

// The link whose lock the loop running on this thread holds, if any.
thread_local const LoopState* lockHeldHere = nullptr;

// Everything of one link. A message is put on the bus by the thread that sends it when the
// link is ready for it (connected, its peer verified, nothing queued before it, the window
// open); otherwise it is posted to the link's event-loop thread, which connects, activates,
// verifies, reads every reply and runs every handler. `bus_` and everything the two share is
// guarded by `busMutex_`. The loop never holds it while a handler runs (handlers may block, and
// may send), and a sender never waits for it: when the loop has it, the message is posted.
class LoopState {
 public:
  LoopState(std::string address, std::string name, bool privileged, uid_t privilegedUid, LinkEvents events, int wakeFd)
      : address_(std::move(address)),
        name_(std::move(name)),
        path_(dbus::objectPathFor(name_)),
        privileged_(privileged),
        privilegedUid_(privilegedUid),
        events_(std::move(events)),
        wakeFd_(wakeFd) {}

  ~LoopState() { ::close(wakeFd_); }

  // Why the link was invalidated, once it was and when that is known.
  [[nodiscard]] std::optional<std::string> cause() const {
    std::lock_guard lock(causeMutex_);
    return cause_;
  }

  void post(Outgoing message) {
    // A handler let go by the loop under the lock may send on this very link: it posts.
    if (lockHeldHere != this) {
      std::unique_lock bus(busMutex_, std::try_to_lock);
      if (bus.owns_lock() && sendHere(message)) return;
    }
    bool first = false;
    {
      std::lock_guard lock(postMutex_);
      first = posted_.empty();
      posted_.push_back(std::move(message));
    }
    // Later messages ride on the first one's wake-up: the loop takes everything posted at once.
    if (first) wake();
  }

  // The link is released: no handler runs from now on.
  void stop() {
    released_.store(true);
    wake();
  }

  [[nodiscard]] const std::string& serviceName() const { return name_; }

  void run() {
    {
      const LoopLock bus(*this);
      connect();
    }
    runDeliveries();
    for (;;) {
      bool going = false;
      {
        const LoopLock bus(*this);
        going = sendPosted();
      }
      runDeliveries();
      if (!going) break;
      processBus();
      {
        const LoopLock bus(*this);
        sendWaiting();
      }
      runDeliveries();
      waitForWork();
    }
    Leftovers leftovers;
    const LoopLock bus(*this);
    shutDown(leftovers);
  }

 private:
  // The loop's hold on busMutex_, marked on its thread.
  class LoopLock {
   public:
    explicit LoopLock(LoopState& state) : guard_(state.busMutex_), previous_(lockHeldHere) { lockHeldHere = &state; }
    ~LoopLock() { lockHeldHere = previous_; }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

   private:
    std::lock_guard<std::mutex> guard_;
    const LoopState* previous_;
  };

  bool released() const { return released_.load(); }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  // Under busMutex_, on the sender's thread: puts the message on the bus if the link is ready
  // for it. False leaves the message whole, to be posted; a failure is the loop's to report.
  bool sendHere(Outgoing& message) {
    if (invalid_ || bus_ == nullptr || !peer_ || !window_.letsOut(message, pending_.size())) return false;
    {
      std::lock_guard lock(postMutex_);
      if (!posted_.empty()) return false;  // those go first
    }
    try {
      if (putOnBus(message) < 0) return false;
    } catch (const std::exception&) {
      return false;
    }
    // What the socket did not take at once is written by the loop, which must wait for that.
    if ((sd_bus_get_events(bus_) & POLLOUT) != 0) wake();
    return true;
  }

  // Loop thread, under busMutex_. Queues a handler to run once the bus is let go.
  void queueError(ErrorHandler onError, foundation::Error error) {
    if (!onError) return;
    Delivery& delivery = deliveries_.emplace_back();
    delivery.onError = std::move(onError);
    delivery.error = std::move(error);
  }
  void queueEvent(const std::function<void()>& event) { deliveries_.emplace_back().event = &event; }
  // Handlers that will never run are let go with the bus let go too: what they hold may
  // reach for the link when it ends.
  void dropLater(ReplyHandler onReply, ErrorHandler onError) {
    if (!onReply && !onError) return;
    Delivery& delivery = deliveries_.emplace_back();
    delivery.onReply = std::move(onReply);
    delivery.onError = std::move(onError);
    delivery.dropped = true;
  }

  // Loop thread, without busMutex_: runs the queued handlers in order.
  void runDeliveries() {
    if (deliveries_.empty()) return;
    delivering_.swap(deliveries_);  // both keep their capacity
    for (Delivery& delivery : delivering_) {
      if (released()) break;
      if (delivery.dropped) continue;
      runHandler(name_, [&] {
        if (delivery.onReply) {
          delivery.onReply(std::move(delivery.reply));
        } else if (delivery.onError) {
          delivery.onError(delivery.error);
        } else if (delivery.event != nullptr) {
          (*delivery.event)();
        }
      });
    }
    delivering_.clear();
  }

  // Sends what was posted; false once the link is released. Messages posted before the link
  // was released still go out (a one-way exitHelper just before the proxy is dropped, for one).
  bool sendPosted() {
    bool stopping = released();
    {
      std::lock_guard lock(postMutex_);
      sending_.swap(posted_);  // both keep their capacity: no allocation per wake-up
    }
    for (auto& message : sending_) runHandler(name_, [&] { send(std::move(message)); }, "a message was lost");
    sending_.clear();
    return !stopping;
  }

  // Reads and dispatches what the bus has, one message at a time, running each one's handlers
  // with the bus let go.
  void processBus() {
    for (;;) {
      int r = 0;
      {
        const LoopLock bus(*this);
        if (bus_ == nullptr) return;
        r = sd_bus_process(bus_, nullptr);
        releaseFinished();
        if (bus_ != nullptr && (r < 0 || sd_bus_is_open(bus_) <= 0)) {
          invalidate("the bus connection was lost (" + foundation::systemErrorText(r < 0 ? -r : ECONNRESET) + ")",
                     nullptr);
        }
      }
      runDeliveries();
      if (r <= 0) return;
    }
  }

  void waitForWork() {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    {
      const LoopLock bus(*this);
      // Messages sent from other threads start their reply limits while the loop waits: it
      // never waits longer than the shortest limit a message has had.
      const int limitMs =
          shortestLimit_.count() > 0
              ? static_cast<int>(std::min<int64_t>((shortestLimit_.count() + 999) / 1000, 60000))
              : -1;
      timeoutMs = limitMs;
      if (bus_ != nullptr) {
        fds[1].fd = sd_bus_get_fd(bus_);
        int events = sd_bus_get_events(bus_);
        fds[1].events = static_cast<short>(events > 0 ? events : 0);
        uint64_t until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
          timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
          if (limitMs >= 0) timeoutMs = std::min(timeoutMs, limitMs);
        }
      }
    }
    int r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(wakeFd_, &count, sizeof count);
    }
  }

  void connect() {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    // The proof of this process goes to a privileged service as a descriptor (sendProof). The
    // helper protocol carries none: a reply that came with any is not understood, and its
    // descriptors are closed with it.
    if (r >= 0) r = sd_bus_negotiate_fds(bus_, privileged_ ? 1 : 0);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name_ + "'";
      r = sd_bus_add_match(bus_, &ownerMatch_, rule.c_str(), &LoopState::onOwnerChanged, this);
    }
    if (r < 0) invalidate("the bus cannot be reached at " + address_ + " (" + foundation::systemErrorText(-r) + ")", nullptr);
  }

  void send(Outgoing message) {
    const bool wantsReply = static_cast<bool>(message.onReply);
    if (invalid_) {
      if (wantsReply) queueError(std::move(message.onError), invalidError(name_));
      return;
    }
    if (!window_.letsOut(message, pending_.size())) {
      window_.hold(std::move(message));
      return;
    }
    sendNow(std::move(message));
  }

  // Sends the waiting messages that the window now lets through.
  void sendWaiting() {
    while (!invalid_ && bus_ != nullptr) {
      std::optional<Outgoing> message = window_.release(pending_.size());
      if (!message) return;
      sendNow(std::move(*message));
    }
  }

  void sendNow(Outgoing message) {
    const bool wantsReply = static_cast<bool>(message.onReply);
    if (!peer_ && !resolvePeer()) {
      invalidate(std::nullopt, wantsReply ? std::move(message.onError) : nullptr);
      return;
    }
    int r = 0;
    try {
      r = putOnBus(message);
    } catch (const std::exception& e) {
      if (wantsReply) queueError(std::move(message.onError), notSentError(e.what()));
      return;
    }
    // A one-way message reports nothing, whatever becomes of it.
    if (r < 0 && wantsReply) queueError(std::move(message.onError), notSentError(foundation::systemErrorText(-r)));
  }

  [[nodiscard]] std::chrono::microseconds replyLimitOf(const Message& message) const {
    return message.replyLimit.count() > 0 ? message.replyLimit : events_.replyLimit;
  }

  // Under busMutex_, the peer verified: puts the message on the bus, and for one that wants a
  // reply keeps its handlers until the reply comes. A negative errno, or an exception, leaves
  // the message whole and nothing sent.
  int putOnBus(Outgoing& message) {
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.message, peer_->c_str(), path_.c_str(), name_.c_str(),
                                           message.message.member.c_str());
    if (r >= 0) r = dbus::appendArguments(call.message, message.message.arguments);
    if (r < 0) return r;
    if (!message.onReply) {
      r = sd_bus_message_set_expect_reply(call.message, 0);
      if (r >= 0) r = sd_bus_send(bus_, call.message, nullptr);
      return r;
    }
    // The entry is made first, so that nothing can fail once the message is out.
    const uint64_t id = ++nextId_;
    auto [entry, inserted] = pending_.emplace(id, std::make_unique<Pending>());
    Pending& pending = *entry->second;
    pending.state = this;
    pending.id = id;
    const std::chrono::microseconds limit = replyLimitOf(message.message);
    pending.limited = limit.count() > 0;
    const uint64_t wait = limit.count() > 0 ? static_cast<uint64_t>(limit.count()) : kWaitForever;
    if (limit.count() > 0 && (shortestLimit_.count() == 0 || limit < shortestLimit_)) {
      shortestLimit_ = limit;
      wake();  // the loop may be waiting for longer than this message's limit
    }
    r = sd_bus_call_async(bus_, &pending.slot, call.message, &LoopState::onMethodReply, &pending, wait);
    if (r < 0) {
      pending_.erase(entry);
      return r;
    }
    pending.onReply = std::move(message.onReply);
    pending.onError = std::move(message.onError);
    return r;
  }

  // Activates the service if need be, and checks who owns its name. Blocks this thread only,
  // each step for a bounded time; senders post meanwhile.
  bool resolvePeer() {
    {
      MessageRef reply;
      if (callBus(bus_, "StartServiceByName", kActivationTimeout, reply, "su", name_.c_str(), 0u) < 0) return false;
    }
    std::string owner;
    {
      MessageRef reply;
      const char* unique = nullptr;
      if (callBus(bus_, "GetNameOwner", kBusLookupTimeout, reply, "s", name_.c_str()) < 0 ||
          sd_bus_message_read(reply.message, "s", &unique) < 0) {
        return false;
      }
      owner = unique;
    }
    if (privileged_) {
      MessageRef reply;
      uint32_t uid = 0;
      if (callBus(bus_, "GetConnectionUnixUser", kBusLookupTimeout, reply, "s", owner.c_str()) < 0 ||
          sd_bus_message_read(reply.message, "u", &uid) < 0 || uid != privilegedUid_) {
        return false;  // refused: nothing is ever sent to this owner
      }
      sendProof(owner);
    }
    peer_ = owner;
    return true;
  }

  // Tells the privileged service `owner` which process this connection belongs to, before any
  // message of the protocol goes to it (on this bus connection, the bus keeps the order): one
  // end of a socket pair made here, whose maker the service asks the kernel for. Only an owner
  // whose uid was checked gets it: whoever held it could show it as its own. One-way: a service
  // that cannot take it judges the calls that follow as it can, and says so in its answers.
  void sendProof(const std::string& owner) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.message, owner.c_str(), path_.c_str(),
                                           dbus::proofInterfaceFor(name_).c_str(), dbus::kProofMember);
    if (r >= 0) r = sd_bus_message_append(call.message, "h", ends[0]);  // the message holds a copy
    if (r >= 0) r = sd_bus_message_set_expect_reply(call.message, 0);
    if (r >= 0) sd_bus_send(bus_, call.message, nullptr);
    ::close(ends[0]);
    ::close(ends[1]);
  }

  // Loop thread, in sd_bus_process under busMutex_.
  static int onMethodReply(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* pending = static_cast<Pending*>(userdata);
    LoopState& state = *pending->state;
    // The bus is going away: the invalidation that follows answers this message.
    if (sd_bus_is_open(state.bus_) <= 0) return 0;
    ReplyHandler onReply = std::move(pending->onReply);
    ErrorHandler onError = std::move(pending->onError);
    try {
      state.finished_.push_back(pending->id);
      if (sd_bus_message_is_method_error(message, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(message);
        // No reply within the limit: the sender has given the message up; its handlers go
        // without running.
        if (pending->limited && error != nullptr && sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
          state.dropLater(std::move(onReply), std::move(onError));
          return 0;
        }
        if (peerIsGone(error != nullptr ? error->name : nullptr)) {
          state.queueError(std::move(onError), interruptedError(state.name_));
        } else {
          state.queueError(std::move(onError),
                           foundation::Error{error != nullptr && error->name != nullptr ? error->name : "",
                                             sd_bus_message_get_errno(message),
                                             error != nullptr && error->message != nullptr
                                                 ? error->message
                                                 : "The peer refused the message."});
        }
        return 0;
      }
      std::optional<Reply> reply = dbus::readReply(message);
      if (!reply) {
        state.queueError(std::move(onError),
                         foundation::Error{"org.freedesktop.DBus.Error.InvalidSignature", EBADMSG,
                                           "The reply from " + state.name_ + " was not understood."});
        return 0;
      }
      Delivery& delivery = state.deliveries_.emplace_back();
      delivery.onReply = std::move(onReply);
      delivery.reply = std::move(*reply);
    } catch (const std::exception& e) {
      state.queueError(std::move(onError),
                       foundation::Error{"org.freedesktop.DBus.Error.Failed", EIO,
                                         "The reply from " + state.name_ + " could not be read: " + e.what() + "."});
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto& state = *static_cast<LoopState*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // Nothing may cross sd-bus: a failure in here is reported like a handler's.
    if (state.peer_ && *state.peer_ == oldOwner) runHandler(state.name_, [&] { state.interrupt(); });
    return 0;
  }

  // Takes every pending message out, cancelling its reply slot; returns their error handlers.
  std::vector<ErrorHandler> takePending() {
    std::vector<ErrorHandler> handlers;
    handlers.reserve(pending_.size());
    for (auto& [id, pending] : pending_) {
      if (pending->onError) handlers.push_back(std::move(pending->onError));
      sd_bus_slot_unref(pending->slot);
      pending->slot = nullptr;
    }
    pending_.clear();
    finished_.clear();
    return handlers;
  }

  // The messages still waiting are not lost: they go to the next process.
  void interrupt() {
    peer_.reset();
    for (auto& onError : takePending()) queueError(std::move(onError), interruptedError(name_));
    queueEvent(events_.interrupted);
  }

  void invalidate(const std::optional<std::string>& cause, ErrorHandler alsoFailing) {
    if (invalid_) return;
    invalid_ = true;
    if (cause) {
      std::lock_guard lock(causeMutex_);
      cause_ = *cause;
    }
    peer_.reset();
    auto handlers = takePending();
    for (auto& message : window_.takeAll()) {
      if (message.onReply && message.onError) handlers.push_back(std::move(message.onError));
      dropLater(std::move(message.onReply), nullptr);
    }
    if (alsoFailing) handlers.push_back(std::move(alsoFailing));
    ownerMatch_ = sd_bus_slot_unref(ownerMatch_);
    if (bus_ != nullptr) bus_ = sd_bus_close_unref(bus_);
    const foundation::Error error = cause ? invalidError(name_, *cause) : invalidError(name_);
    for (auto& onError : handlers) queueError(std::move(onError), error);
    queueEvent(events_.invalidated);
  }

  void releaseFinished() {
    for (uint64_t id : finished_) {
      auto found = pending_.find(id);
      if (found == pending_.end()) continue;
      sd_bus_slot_unref(found->second->slot);
      pending_.erase(found);
    }
    finished_.clear();
  }

  // The link is gone: release pending handlers without running them, send what still waits
  // (as messages that expect no reply), and leave the bus.
  void shutDown(Leftovers& leftovers) {
    for (auto& [id, pending] : pending_) {
      pending->slot = sd_bus_slot_unref(pending->slot);
    }
    leftovers.pending.swap(pending_);
    std::deque<Outgoing> waiting = window_.takeAll();
    if (!invalid_ && bus_ != nullptr && !waiting.empty() && (peer_ || resolvePeer())) {
      for (auto& message : waiting) {
        dropLater(std::move(message.onReply), nullptr);
        message.onReply = nullptr;  // goes as a one-way message
        sendNow(std::move(message));
      }
    }
    leftovers.waiting.swap(waiting);
    leftovers.deliveries.swap(deliveries_);
    ownerMatch_ = sd_bus_slot_unref(ownerMatch_);
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    std::lock_guard lock(postMutex_);
    leftovers.posted.swap(posted_);
  }

  const std::string address_;
  const std::string name_;
  const std::string path_;
  const bool privileged_;
  const uid_t privilegedUid_;
  const LinkEvents events_;
  const int wakeFd_;
  std::atomic<bool> released_{false};

  mutable std::mutex causeMutex_;  // guards cause_, taken alone
  std::optional<std::string> cause_;  // why the link was invalidated
  std::mutex postMutex_;  // guards posted_; taken after busMutex_ when both are held
  std::vector<Outgoing> posted_;

  std::mutex busMutex_;  // guards the bus and everything below, down to nextId_
  sd_bus* bus_ = nullptr;
  sd_bus_slot* ownerMatch_ = nullptr;
  std::optional<std::string> peer_;
  bool invalid_ = false;
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;  // on the bus, awaiting a reply
  ReplyWindow window_{kReplyWindow};                      // what the window holds back, not sent yet
  std::vector<uint64_t> finished_;
  uint64_t nextId_ = 0;
  std::chrono::microseconds shortestLimit_{0};  // of every message sent so far; zero: none had one

  // The loop thread's alone.
  std::vector<Delivery> deliveries_;  // queued under busMutex_, run once it is let go
  std::vector<Outgoing> sending_;  // what the loop took from posted_
  std::vector<Delivery> delivering_;
};

class DBusLink final : public Link {
 public:
  DBusLink(std::shared_ptr<LoopState> state, std::shared_ptr<LinkThreads> threads)
      : state_(std::move(state)), threads_(std::move(threads)) {}

  // Never waits for the loop: it may be in a bus call, or running a handler that blocks. The
  // loop holds its own reference to its state and ends by itself.
  ~DBusLink() override {
    threads_->released();
    state_->stop();
  }

  void send(Message message, ReplyHandler onReply, ErrorHandler onError) override {
    state_->post(Outgoing{std::move(message), std::move(onReply), std::move(onError)});
  }

  [[nodiscard]] std::optional<std::string> invalidationCause() const override { return state_->cause(); }

 private:
  const std::shared_ptr<LoopState> state_;
  const std::shared_ptr<LinkThreads> threads_;
};

// A link that could not get its thread or its wake-up descriptor: invalid from the start.
class UnusableLink final : public Link {
 public:
  UnusableLink(std::string name, LinkEvents events, std::string cause)
      : name_(std::move(name)), events_(std::move(events)), cause_(std::move(cause)) {}

  void send(Message /*message*/, ReplyHandler onReply, ErrorHandler onError) override {
    if (!onReply) return;
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = !invalidated_;
      invalidated_ = true;
    }
    if (onError) runHandler(name_, [&] { onError(invalidError(name_, cause_)); });
    if (first && events_.invalidated) runHandler(name_, [&] { events_.invalidated(); });
  }

  [[nodiscard]] std::optional<std::string> invalidationCause() const override { return cause_; }

 private:
  const std::string name_;
  const LinkEvents events_;
  const std::string cause_;
  std::mutex mutex_;  // guards invalidated_
  bool invalidated_ = false;
};

}  // namespace

std::string busAddressWithoutGuid(const std::string& address) {
  std::string result;
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string entry = address.substr(start, end - start);
    size_t colon = entry.find(':');
    std::string kept = colon == std::string::npos ? entry : entry.substr(0, colon + 1);
    if (colon != std::string::npos) {
      bool first = true;
      size_t from = colon + 1;
      while (from <= entry.size()) {
        size_t comma = entry.find(',', from);
        if (comma == std::string::npos) comma = entry.size();
        std::string pair = entry.substr(from, comma - from);
        if (!pair.empty() && pair.rfind("guid=", 0) != 0) {
          if (!first) kept += ',';
          kept += pair;
          first = false;
        }
        from = comma + 1;
      }
    }
    if (!result.empty()) result += ';';
    result += kept;
    start = end + 1;
  }
  return result;
}

DBusServices::DBusServices(const std::string& busAddress, std::filesystem::path serviceDirectory, uid_t privilegedUid,
                           LinkResources resources)
    : busAddress_(busAddressWithoutGuid(busAddress)),
      serviceDirectory_(std::move(serviceDirectory)),
      privilegedUid_(privilegedUid),
      resources_(std::move(resources)),
      threads_(std::make_shared<LinkThreads>()) {}

DBusServices::~DBusServices() { threads_->waitForAll(kReleasedLinksWait); }

OpenedLink DBusServices::open(const std::string& serviceName, bool privileged, LinkEvents events) {
  if (!events.interrupted) events.interrupted = [] {};
  if (!events.invalidated) events.invalidated = [] {};
  int wakeFd = resources_.wakeDescriptor ? resources_.wakeDescriptor() : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    std::string cause = "no wake-up descriptor for its reply thread (" + foundation::systemErrorText(errno) + ")";
    return {std::make_shared<UnusableLink>(serviceName, std::move(events), std::move(cause)), std::nullopt};
  }
  LinkEvents kept = events;
  auto state = std::make_shared<LoopState>(busAddress_, serviceName, privileged, privilegedUid_, std::move(events), wakeFd);
  std::string failure;
  try {
    std::function<void()> body = [state, threads = threads_]() mutable {
      runHandler(state->serviceName(), [&] { state->run(); }, "the reply thread ended");
      state.reset();
      threads->ended();
    };
    if (resources_.startThread) {
      resources_.startThread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    std::string cause = "its reply thread cannot be started (" + failure + ")";
    return {std::make_shared<UnusableLink>(serviceName, std::move(kept), std::move(cause)), std::nullopt};
  }
  return {std::make_shared<DBusLink>(std::move(state), threads_), std::nullopt};
}

}  // namespace platform::xpc
