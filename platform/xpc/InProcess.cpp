#include "platform/xpc/InProcess.h"

#include <algorithm>
#include <fstream>

namespace platform::xpc {
namespace {

struct Pending {
  ReplyHandler onReply;
  ErrorHandler onError;
};

// Which message a reply sink answers: its number, and the slot that holds it while it waits.
struct Ticket {
  uint64_t id = 0;
  uint32_t slot = 0;
};

// The messages of a link that wait for their reply, in slots that are used again once freed,
// so that a steady flow of messages allocates nothing. A ticket finds its message only while
// that message still waits: a freed or reused slot carries another number. Not synchronised.
class PendingTable {
 public:
  Ticket add(ReplyHandler&& onReply, ErrorHandler&& onError) {
    Ticket ticket{++lastId_, 0};
    if (free_.empty()) {
      ticket.slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      ticket.slot = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[ticket.slot];
    slot.id = ticket.id;
    slot.pending.onReply = std::move(onReply);
    slot.pending.onError = std::move(onError);
    return ticket;
  }
  // The message of `ticket`, or nothing when it no longer waits. Its slot is free from now on;
  // what it held stays there, for the caller to move out at once.
  Pending* take(Ticket ticket) {
    if (ticket.slot >= slots_.size() || slots_[ticket.slot].id != ticket.id) return nullptr;
    Slot& slot = slots_[ticket.slot];
    slot.id = 0;
    free_.push_back(ticket.slot);
    return &slot.pending;
  }
  // Every waiting message, in the order they were sent; the table is left empty.
  std::vector<Pending> takeAll() {
    std::vector<Slot*> used;
    for (Slot& slot : slots_) {
      if (slot.id != 0) used.push_back(&slot);
    }
    std::sort(used.begin(), used.end(), [](const Slot* a, const Slot* b) { return a->id < b->id; });
    std::vector<Pending> all;
    all.reserve(used.size());
    for (Slot* slot : used) all.push_back(std::move(slot->pending));
    slots_.clear();
    free_.clear();
    return all;
  }

 private:
  struct Slot {
    uint64_t id = 0;  // 0: free
    Pending pending;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t lastId_ = 0;
};

}  // namespace

struct InProcessServices::Process {
  std::string serviceName;
  std::shared_ptr<ServiceObject> object;
  bool alive = true;
  std::vector<std::weak_ptr<LinkImpl>> links;
};

class InProcessServices::LinkImpl final : public Link, public std::enable_shared_from_this<LinkImpl> {
 public:
  LinkImpl(std::shared_ptr<InProcessServices> services, std::string name, bool privileged, LinkEvents events)
      : services_(std::move(services)), name_(std::move(name)), privileged_(privileged), events_(std::move(events)) {}

  ~LinkImpl() override {
    std::vector<Pending> released;  // let go of after the lock
    {
      std::lock_guard lock(services_->mutex_);
      released = pending_.takeAll();
    }
  }

  void send(Message message, ReplyHandler onReply, ErrorHandler onError) override {
    std::shared_ptr<Process> previous;  // a dead process is released after the lock
    std::unique_lock lock(services_->mutex_);
    if (invalid_) {
      lock.unlock();
      failLater(std::move(onReply), std::move(onError));
      return;
    }
    if (!process_ || !process_->alive) {
      previous = std::move(process_);
      process_ = services_->launchLocked(name_, privileged_);
      if (!process_) {
        invalidateLocked(std::move(onReply), std::move(onError));
        return;
      }
      process_->links.push_back(weak_from_this());
    }
    if (services_->refusal_) {
      if (onReply && onError) {
        services_->replies_.post([onError = std::make_shared<ErrorHandler>(std::move(onError)),
                                  error = *services_->refusal_] { (*onError)(error); });
      }
      return;
    }
    ReplySink sink;
    if (onReply) {
      const Ticket ticket = pending_.add(std::move(onReply), std::move(onError));
      if (events_.replyLimit.count() > 0) {
        sink = [claim = SinkClaim(weak_from_this(), ticket)](Reply reply) mutable {
          if (auto link = claim.take()) link->deliver(claim.ticket, std::move(reply));
        };
      } else {
        sink = [weak = weak_from_this(), ticket](Reply reply) {
          if (auto link = weak.lock()) link->deliver(ticket, std::move(reply));
        };
      }
    }
    auto object = process_->object;
    lock.unlock();
    object->receive(message, std::move(sink));
  }

  // The process this link talks to has gone. Called with the services mutex held.
  void interruptLocked() {
    process_.reset();
    auto failed = std::make_shared<std::vector<Pending>>(pending_.takeAll());
    services_->replies_.post([failed, events = events_, name = name_] {
      for (auto& pending : *failed) {
        if (pending.onError) pending.onError(interruptedError(name));
      }
      if (events.interrupted) events.interrupted();
    });
  }

 private:
  // A reply sink's hold on its message when the sender gives replies up: a sink released
  // without answering can never answer, so its message is given up at once (the sender stops
  // waiting for it anyway) and nothing of it stays in the link.
  class SinkClaim {
   public:
    SinkClaim(std::weak_ptr<LinkImpl> link, Ticket ticket) : ticket(ticket), link_(std::move(link)) {}
    SinkClaim(SinkClaim&& other) noexcept : ticket(other.ticket), link_(std::move(other.link_)) {}
    SinkClaim& operator=(SinkClaim&&) = delete;
    SinkClaim(const SinkClaim&) = delete;
    SinkClaim& operator=(const SinkClaim&) = delete;
    ~SinkClaim() {
      if (auto link = take()) link->giveUp(ticket);
    }
    // The link, if it is still there, for the one use of the sink.
    std::shared_ptr<LinkImpl> take() {
      auto link = link_.lock();
      link_.reset();
      return link;
    }
    const Ticket ticket;

   private:
    std::weak_ptr<LinkImpl> link_;
  };

  void giveUp(Ticket ticket) {
    Pending released;  // its handlers are let go of after the lock
    std::lock_guard lock(services_->mutex_);
    if (Pending* pending = pending_.take(ticket)) released = std::move(*pending);
  }

  void deliver(Ticket ticket, Reply reply) {
    ErrorHandler unused;  // let go of after the lock
    std::lock_guard lock(services_->mutex_);
    Pending* pending = pending_.take(ticket);
    if (pending == nullptr) return;  // failed meanwhile, or answered twice
    unused = std::move(pending->onError);
    services_->postDeliveryLocked(std::move(pending->onReply), std::move(reply));
  }

  void failLater(ReplyHandler onReply, ErrorHandler onError) {
    if (!onReply || !onError) return;
    services_->replies_.post([onError = std::make_shared<ErrorHandler>(std::move(onError)), name = name_] {
      (*onError)(invalidError(name));
    });
  }

  void invalidateLocked(ReplyHandler onReply, ErrorHandler onError) {
    invalid_ = true;
    auto failed = std::make_shared<std::vector<ErrorHandler>>();
    for (auto& pending : pending_.takeAll()) failed->push_back(std::move(pending.onError));
    if (onReply && onError) failed->push_back(std::move(onError));
    services_->replies_.post([failed, events = events_, name = name_] {
      for (auto& onError : *failed) {
        if (onError) onError(invalidError(name));
      }
      if (events.invalidated) events.invalidated();
    });
  }

  const std::shared_ptr<InProcessServices> services_;
  const std::string name_;
  const bool privileged_;
  const LinkEvents events_;
  // Guarded by the services mutex.
  bool invalid_ = false;
  std::shared_ptr<Process> process_;
  PendingTable pending_;
};

InProcessServices::InProcessServices(uid_t privilegedUid) : privilegedUid_(privilegedUid) {}

void InProcessServices::postDeliveryLocked(ReplyHandler&& handler, Reply&& reply) {
  deliveries_.emplace_back(std::move(handler), std::move(reply));
  replies_.post([this] { runDelivery(); });
}

void InProcessServices::runDelivery() {
  Delivery next;
  {
    std::lock_guard lock(mutex_);
    next = std::move(deliveries_[nextDelivery_++]);
    if (nextDelivery_ == deliveries_.size()) {
      deliveries_.clear();  // keeps its capacity
      nextDelivery_ = 0;
    } else if (nextDelivery_ > deliveries_.size() / 2) {
      deliveries_.erase(deliveries_.begin(), deliveries_.begin() + static_cast<std::ptrdiff_t>(nextDelivery_));
      nextDelivery_ = 0;
    }
  }
  next.handler(std::move(next.reply));
}

InProcessServices::~InProcessServices() {
  // Running service objects may hold reply sinks; let them go before the reply thread stops.
  std::map<std::string, std::shared_ptr<Process>> running;
  {
    std::lock_guard lock(mutex_);
    running.swap(running_);
  }
  running.clear();
  if (!replies_.isCurrent()) replies_.drain();
}

OpenedLink InProcessServices::open(const std::string& serviceName, bool privileged, LinkEvents events) {
  {
    std::lock_guard lock(mutex_);
    if (proxyFailure_) {
      auto failure = std::move(*proxyFailure_);
      proxyFailure_.reset();
      return {nullptr, std::move(failure.error)};
    }
  }
  return {std::make_shared<LinkImpl>(shared_from_this(), serviceName, privileged, std::move(events)), std::nullopt};
}

bool InProcessServices::submitJob(const machine::LaunchJob& job, std::string& error) {
  std::lock_guard lock(mutex_);
  if (refuseJobs_) {
    error = *refuseJobs_;
    return false;
  }
  jobs_[job.label] = job;
  return true;
}

void InProcessServices::addProgram(const std::string& name, Program program) {
  std::lock_guard lock(mutex_);
  programs_[name] = std::move(program);
}

void InProcessServices::removeJob(const std::string& label) {
  std::lock_guard lock(mutex_);
  jobs_.erase(label);
}

void InProcessServices::refuseJobs(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  refuseJobs_ = std::move(reason);
}

void InProcessServices::refuseMessages(std::optional<foundation::Error> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

void InProcessServices::failNextProxy(ProxyFailure failure) {
  std::lock_guard lock(mutex_);
  proxyFailure_ = std::move(failure);
}

int InProcessServices::launches(const std::string& serviceName) const {
  std::lock_guard lock(mutex_);
  auto found = launches_.find(serviceName);
  return found == launches_.end() ? 0 : found->second;
}

bool InProcessServices::isRunning(const std::string& serviceName) const {
  std::lock_guard lock(mutex_);
  return running_.count(serviceName) != 0;
}

std::optional<machine::LaunchJob> InProcessServices::job(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(label);
  if (found == jobs_.end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<InProcessServices::Process> InProcessServices::launchLocked(const std::string& serviceName,
                                                                              bool privileged) {
  if (auto found = running_.find(serviceName); found != running_.end()) return found->second;
  auto job = jobs_.find(serviceName);
  if (job == jobs_.end()) return nullptr;
  if (privileged && job->second.user != privilegedUid_) return nullptr;
  std::ifstream file(job->second.program);
  std::string programName;
  if (!file || !std::getline(file, programName)) return nullptr;
  auto program = programs_.find(programName);
  if (program == programs_.end()) return nullptr;

  auto process = std::make_shared<Process>();
  process->serviceName = serviceName;
  std::weak_ptr<Process> weakProcess = process;
  std::weak_ptr<InProcessServices> weakServices = weak_from_this();
  process->object = program->second([weakProcess, weakServices] {
    if (auto services = weakServices.lock()) services->exitProcess(weakProcess);
  });
  if (!process->object) return nullptr;
  running_[serviceName] = process;
  ++launches_[serviceName];
  return process;
}

void InProcessServices::exitProcess(const std::weak_ptr<Process>& weakProcess) {
  std::shared_ptr<Process> process;
  std::vector<std::shared_ptr<LinkImpl>> links;  // released after the lock, like `process`
  {
    std::lock_guard lock(mutex_);
    process = weakProcess.lock();
    if (!process || !process->alive) return;
    process->alive = false;
    if (auto found = running_.find(process->serviceName); found != running_.end() && found->second == process) {
      running_.erase(found);
    }
    for (auto& weakLink : process->links) {
      if (auto link = weakLink.lock()) {
        link->interruptLocked();
        links.push_back(std::move(link));
      }
    }
    process->links.clear();
  }
  // `process` (and its service object) is released here, outside the lock.
}

void InProcessServices::crash(const std::string& serviceName) {
  std::weak_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    auto found = running_.find(serviceName);
    if (found == running_.end()) return;
    process = found->second;
  }
  exitProcess(process);
}

}  // namespace platform::xpc
