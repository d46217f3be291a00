#include "platform/xpc/DBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/xpc/DBusWire.h"

namespace platform::xpc {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr uint64_t kWaitForever = UINT64_MAX;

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

class LoopState;
using LoopTask = UniqueFunction<void(LoopState&)>;

struct Pending {
  LoopState* state = nullptr;
  uint64_t id = 0;
  sd_bus_slot* slot = nullptr;
  ReplyHandler onReply;
  ErrorHandler onError;
};

// Everything of one link that lives on its event-loop thread. The mutex guards only the task
// queue and the stop flag; the rest is touched on the loop thread alone.
class LoopState {
 public:
  LoopState(std::string address, std::string name, bool privileged, uid_t privilegedUid, LinkEvents events)
      : address_(std::move(address)),
        name_(std::move(name)),
        path_(dbus::objectPathFor(name_)),
        privileged_(privileged),
        privilegedUid_(privilegedUid),
        events_(std::move(events)),
        wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~LoopState() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void post(LoopTask task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
  }

  void run() {
    connect();
    for (;;) {
      if (!runTasks()) break;
      if (bus_ != nullptr) {
        for (;;) {
          int r = sd_bus_process(bus_, nullptr);
          if (r < 0) {
            invalidate(nullptr);
            break;
          }
          if (r == 0) break;
        }
        releaseFinished();
      }
      waitForWork();
    }
    shutDown();
  }

  void send(Message message, ReplyHandler onReply, ErrorHandler onError) {
    const bool wantsReply = static_cast<bool>(onReply);
    if (invalid_) {
      if (wantsReply && onError) onError(invalidError(name_));
      return;
    }
    if (!peer_ && !resolvePeer()) {
      invalidate(wantsReply ? std::move(onError) : nullptr);
      return;
    }
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.message, peer_->c_str(), path_.c_str(), name_.c_str(),
                                           message.member.c_str());
    if (r >= 0) r = dbus::appendArguments(call.message, message.arguments);
    if (r >= 0 && !wantsReply) {
      r = sd_bus_message_set_expect_reply(call.message, 0);
      if (r >= 0) r = sd_bus_send(bus_, call.message, nullptr);
      return;
    }
    auto pending = std::make_unique<Pending>();
    pending->state = this;
    pending->id = ++nextId_;
    pending->onReply = std::move(onReply);
    pending->onError = std::move(onError);
    if (r >= 0) r = sd_bus_call_async(bus_, &pending->slot, call.message, &LoopState::onMethodReply, pending.get(), kWaitForever);
    if (r < 0) {
      if (pending->onError) {
        pending->onError(foundation::Error{"org.freedesktop.DBus.Error.Failed", -r,
                                           "The message could not be sent: " + std::string(std::strerror(-r)) + "."});
      }
      return;
    }
    uint64_t id = pending->id;
    pending_.emplace(id, std::move(pending));
  }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }

  // Runs the queued tasks; false once the link is to stop. Messages sent before the link was
  // released still go out (a one-way exitHelper just before the proxy is dropped, for one).
  bool runTasks() {
    std::deque<LoopTask> tasks;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(*this);
    return !stopping;
  }

  void waitForWork() {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
    int timeoutMs = -1;
    if (bus_ != nullptr) {
      fds[1].fd = sd_bus_get_fd(bus_);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeoutMs = until <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
    }
    int r = ::poll(fds, bus_ != nullptr ? 2 : 1, timeoutMs);
    if (r > 0 && (fds[0].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t read = ::read(wakeFd_, &count, sizeof count);
    }
  }

  void connect() {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name_ + "'";
      r = sd_bus_add_match(bus_, &ownerMatch_, rule.c_str(), &LoopState::onOwnerChanged, this);
    }
    if (r < 0) invalidate(nullptr);
  }

  // Activates the service if need be, and checks who owns its name. Blocks this thread only.
  bool resolvePeer() {
    {
      BusError error;
      MessageRef reply;
      if (sd_bus_call_method(bus_, kBusName, kBusPath, kBusName, "StartServiceByName", &error.error, &reply.message,
                             "su", name_.c_str(), 0u) < 0) {
        return false;
      }
    }
    std::string owner;
    {
      BusError error;
      MessageRef reply;
      const char* unique = nullptr;
      if (sd_bus_call_method(bus_, kBusName, kBusPath, kBusName, "GetNameOwner", &error.error, &reply.message, "s",
                             name_.c_str()) < 0 ||
          sd_bus_message_read(reply.message, "s", &unique) < 0) {
        return false;
      }
      owner = unique;
    }
    if (privileged_) {
      BusError error;
      MessageRef reply;
      uint32_t uid = 0;
      if (sd_bus_call_method(bus_, kBusName, kBusPath, kBusName, "GetConnectionUnixUser", &error.error,
                             &reply.message, "s", owner.c_str()) < 0 ||
          sd_bus_message_read(reply.message, "u", &uid) < 0 || uid != privilegedUid_) {
        return false;  // refused: nothing is ever sent to this owner
      }
    }
    peer_ = owner;
    return true;
  }

  static int onMethodReply(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* pending = static_cast<Pending*>(userdata);
    LoopState& state = *pending->state;
    state.finished_.push_back(pending->id);
    ReplyHandler onReply = std::move(pending->onReply);
    ErrorHandler onError = std::move(pending->onError);
    if (sd_bus_message_is_method_error(message, nullptr)) {
      const sd_bus_error* error = sd_bus_message_get_error(message);
      if (!onError) return 0;
      if (peerIsGone(error != nullptr ? error->name : nullptr)) {
        onError(interruptedError(state.name_));
      } else {
        onError(foundation::Error{error != nullptr && error->name != nullptr ? error->name : "",
                                  sd_bus_message_get_errno(message),
                                  error != nullptr && error->message != nullptr ? error->message : "The peer refused the message."});
      }
      return 0;
    }
    auto reply = dbus::readReply(message);
    if (reply) {
      onReply(std::move(*reply));
    } else if (onError) {
      onError(foundation::Error{"org.freedesktop.DBus.Error.InvalidSignature", EBADMSG,
                                "The reply from " + state.name_ + " was not understood."});
    }
    return 0;
  }

  static int onOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto& state = *static_cast<LoopState*>(userdata);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    if (state.peer_ && *state.peer_ == oldOwner) state.interrupt();
    return 0;
  }

  // Takes every pending message out, cancelling its reply slot; returns their error handlers.
  std::vector<ErrorHandler> takePending() {
    std::vector<ErrorHandler> handlers;
    for (auto& [id, pending] : pending_) {
      if (pending->onError) handlers.push_back(std::move(pending->onError));
      sd_bus_slot_unref(pending->slot);
      pending->slot = nullptr;
    }
    pending_.clear();
    finished_.clear();
    return handlers;
  }

  void interrupt() {
    peer_.reset();
    for (auto& onError : takePending()) onError(interruptedError(name_));
    if (events_.interrupted) events_.interrupted();
  }

  void invalidate(ErrorHandler alsoFailing) {
    if (invalid_) return;
    invalid_ = true;
    peer_.reset();
    auto handlers = takePending();
    if (alsoFailing) handlers.push_back(std::move(alsoFailing));
    ownerMatch_ = sd_bus_slot_unref(ownerMatch_);
    for (auto& onError : handlers) onError(invalidError(name_));
    if (events_.invalidated) events_.invalidated();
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

  // The link is gone: release pending handlers without running them, and leave the bus.
  void shutDown() {
    for (auto& [id, pending] : pending_) sd_bus_slot_unref(pending->slot);
    pending_.clear();
    ownerMatch_ = sd_bus_slot_unref(ownerMatch_);
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
    std::deque<LoopTask> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
  }

  const std::string address_;
  const std::string name_;
  const std::string path_;
  const bool privileged_;
  const uid_t privilegedUid_;
  const LinkEvents events_;
  const int wakeFd_;

  std::mutex mutex_;  // guards tasks_ and stopping_
  std::deque<LoopTask> tasks_;
  bool stopping_ = false;

  sd_bus* bus_ = nullptr;
  sd_bus_slot* ownerMatch_ = nullptr;
  std::optional<std::string> peer_;
  bool invalid_ = false;
  std::map<uint64_t, std::unique_ptr<Pending>> pending_;
  std::vector<uint64_t> finished_;
  uint64_t nextId_ = 0;
};

class DBusLink final : public Link {
 public:
  explicit DBusLink(std::shared_ptr<LoopState> state) : state_(std::move(state)) {
    thread_ = std::thread([state = state_] { state->run(); });
  }

  ~DBusLink() override {
    state_->stop();
    // The last owner may let go from a handler running on the loop thread itself; the loop
    // holds its own reference to its state and ends after that handler.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void send(Message message, ReplyHandler onReply, ErrorHandler onError) override {
    auto task = std::make_shared<std::tuple<Message, ReplyHandler, ErrorHandler>>(std::move(message), std::move(onReply),
                                                                                 std::move(onError));
    state_->post([task](LoopState& state) {
      state.send(std::move(std::get<0>(*task)), std::move(std::get<1>(*task)), std::move(std::get<2>(*task)));
    });
  }

 private:
  std::shared_ptr<LoopState> state_;
  std::thread thread_;
};

std::string quoteExecArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

DBusServices::DBusServices(std::string busAddress, std::filesystem::path serviceDirectory, uid_t privilegedUid)
    : busAddress_(std::move(busAddress)), serviceDirectory_(std::move(serviceDirectory)), privilegedUid_(privilegedUid) {}

std::shared_ptr<Link> DBusServices::open(const std::string& serviceName, bool privileged, LinkEvents events) {
  return std::make_shared<DBusLink>(
      std::make_shared<LoopState>(busAddress_, serviceName, privileged, privilegedUid_, std::move(events)));
}

bool DBusServices::submitJob(const machine::LaunchJob& job, std::string& error) {
  namespace fs = std::filesystem;
  if (job.user != privilegedUid_) {
    error = "this bus runs services only as uid " + std::to_string(privilegedUid_);
    return false;
  }
  std::error_code ec;
  fs::create_directories(serviceDirectory_, ec);
  fs::path file = serviceDirectory_ / (job.label + ".service");
  fs::path temporary = file;
  temporary += ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "[D-BUS Service]\nName=" << job.label << "\nExec=" << quoteExecArgument(job.program.string());
    for (const auto& argument : job.arguments) out << ' ' << quoteExecArgument(argument);
    out << "\n";
    if (!out.flush()) {
      error = "cannot write " + temporary.string();
      fs::remove(temporary, ec);
      return false;
    }
  }
  fs::rename(temporary, file, ec);
  if (ec) {
    error = "cannot write " + file.string() + ": " + ec.message();
    fs::remove(temporary, ec);
    return false;
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  BusError busError;
  if (r >= 0) r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "ReloadConfig", &busError.error, nullptr, "");
  sd_bus_flush_close_unref(bus);
  if (r < 0) {
    error = "the bus did not reload its services: " +
            std::string(busError.error.message != nullptr ? busError.error.message : std::strerror(-r));
    return false;
  }
  return true;
}

}  // namespace platform::xpc
