/*
 * Builds a throw-away machine in a fresh temporary folder. It starts the machine bus launcher,
 * wires a Machine to the D-Bus services and an authorization agent, installs both as current, and
 * runs the main queue on its own thread, which post, onMain and plugin feed. Teardown undoes this
 * in reverse order. BareClient speaks sd-bus directly to the helper's name, and AnswerCounter lets
 * one thread wait for answers counted on others.
 */
#include "bench/BusMachine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "helperlink/HelperConstants.h"
#include "platform/xpc/DBusWire.h"
#include "tests/e2e/MachineBusLauncher.h"

namespace fs = std::filesystem;

namespace bench {

std::string pathToBundle() { return VELTRANO_BUNDLE_DIR; }
std::string pathToTool(const std::string& name) { return std::string(VELTRANO_BUILD_DIR) + "/bin/" + name; }

BusMachine::BusMachine() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern's buffer becomes the folder's
  // name; a failure aborts, since nothing can run without the folder.
  std::string pattern = (fs::temp_directory_path() / "veltrano-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);

  launcher_ = startMachineBus(pathToTool("veltrano-machine-bus"), root_, address_);
  if (address_.empty()) {
    std::fprintf(stderr, "the machine bus did not start; see %s/bus.log\n", root_.c_str());
    std::abort();
  }

  // What the file system still holds of earlier machines (their removal) and of this one's set-up
  // reaches the disk now, not in the first flush that one side or the other makes: a fresh
  // machine's disk has nothing waiting.
  if (int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }

  machine_ = std::make_unique<platform::machine::Machine>(root_, pathToBundle(), ::getuid());
  services_ = std::make_shared<platform::xpc::DBusServices>(address_, root_ / "dbus" / "services", ::getuid());
  agent_ = std::make_shared<platform::security::ProgrammedAuthorizationAgent>();
  machine_->setTransport(services_, services_);
  machine_->setAuthorizationAgent(agent_);
  machineScope_ = std::make_unique<platform::machine::Machine::Scope>(*machine_);
  queueScope_ = std::make_unique<platform::dispatch::ScopedMainQueue>(queue_);
  mainThread_ = std::thread([this] { queue_.run(); });
}

BusMachine::~BusMachine() {
  // The plugin is dropped on the main queue while that queue still runs. The scopes go only after
  // its thread has joined, which is the reverse of construction.
  onMain([this] { plugin_.reset(); });
  queue_.stop();
  mainThread_.join();
  queueScope_.reset();
  machineScope_.reset();
  ::kill(launcher_, SIGTERM);
  ::waitpid(launcher_, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void BusMachine::onMain(platform::dispatch::Task task) {
  // The task captures the promise on this stack by reference; that works only because this call
  // blocks until set_value has run.
  std::promise<void> done;
  queue_.async([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

std::shared_ptr<VPNPlugin> BusMachine::plugin() {
  onMain([this] {
    if (!plugin_) plugin_ = VPNPlugin::create();
  });
  return plugin_;
}

void BusMachine::installHelperBare() {
  fs::path installed = machine_->resolve(kHelperInstallPath);
  fs::create_directories(installed.parent_path());
  // Copying to a side name and then renaming over the install path means the install path only
  // ever holds a whole file.
  fs::path temporary = installed;
  temporary += ".new";
  fs::copy_file(pathToBundle() + "/Contents/Library/LaunchServices/" + kHelperLabel, temporary,
                fs::copy_options::overwrite_existing);
  fs::rename(temporary, installed);
  std::string error;
  if (!services_->submitJob({kHelperLabel, installed, ::getuid(), {"--authorized-uid=" + std::to_string(::getuid())}},
                            error)) {
    std::fprintf(stderr, "cannot register the helper: %s\n", error.c_str());
    std::abort();
  }
}

void BusMachine::setSilent(const std::string& member) {
  std::ofstream(root_ / "helper-knobs", std::ios::app) << "silent " << member << "\n";
}

std::string BusMachine::busLogTail() const {
  std::ifstream file(root_ / "bus.log");
  std::vector<std::string> last;
  for (std::string line; std::getline(file, line);) {
    last.push_back(line);
    if (last.size() > 20) last.erase(last.begin());
  }
  std::string text = "last lines of " + (root_ / "bus.log").string() + (last.empty() ? " (empty)" : ":");
  for (const auto& line : last) text += "\n  " + line;
  return text;
}

std::string BusMachine::dylib() const { return pathToBundle() + "/Contents/Frameworks/core.dylib"; }

BareClient::BareClient(const std::string& address) : path_(platform::xpc::dbus::objectPathFor(kHelperMachServiceName)) {
  if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0) {
    std::fputs("the bare client cannot reach the bus\n", stderr);
    std::abort();
  }
}

BareClient::~BareClient() { sd_bus_flush_close_unref(bus_); }

// The same message the host sends: the arguments as byte arrays.
sd_bus_message* BareClient::newGetTunnelVersion(const std::string& dylib) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus_, &call, kHelperMachServiceName, path_.c_str(), kHelperMachServiceName,
                                     "getTunnelVersion") < 0) {
    return nullptr;
  }
  // If appending fails, the message is released and the null that sd_bus_message_unref returns
  // becomes the result.
  if (platform::xpc::dbus::appendArguments(call, {dylib}) < 0) return sd_bus_message_unref(call);
  return call;
}

bool BareClient::getTunnelVersion(const std::string& dylib) {
  sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
  sd_bus_message* reply = nullptr;
  sd_bus_message* call = newGetTunnelVersion(dylib);
  // Short-circuiting skips the call when no message was built, and the releases below accept null,
  // so one cleanup path serves every outcome.
  bool answered = call != nullptr && sd_bus_call(bus_, call, 0, &error, &reply) >= 0 &&
                  platform::xpc::dbus::readReply(reply).has_value();
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return answered;
}

namespace {
struct Window {
  int inFlight = 0;
  int answered = 0;
};

int onBareReply(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
  auto& window = *static_cast<Window*>(userdata);
  --window.inFlight;
  if (!sd_bus_message_is_method_error(message, nullptr) && platform::xpc::dbus::readReply(message)) ++window.answered;
  return 0;
}
}  // namespace

int BareClient::getTunnelVersions(const std::string& dylib, int count, int window) {
  Window state;
  int sent = 0;
  // The outer loop runs until every call has been sent and none is in flight, while the inner loop
  // tops the window up. With window 64 and count 1000, the first pass sends 64 calls, and later
  // passes refill slots as replies free them.
  while (sent < count || state.inFlight > 0) {
    while (sent < count && state.inFlight < window) {
      sd_bus_message* call = newGetTunnelVersion(dylib);
      const int r = call == nullptr ? -1 : sd_bus_call_async(bus_, nullptr, call, &onBareReply, &state, 0);
      sd_bus_message_unref(call);
      if (r < 0) {
        std::fputs("the bare client cannot send\n", stderr);
        std::abort();
      }
      ++sent;
      ++state.inFlight;
    }
    // sd_bus_process returns 0 when it had nothing to do, and only then does the loop block in
    // sd_bus_wait, with no time-out.
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) std::abort();
    if (r == 0) sd_bus_wait(bus_, UINT64_MAX);
  }
  return state.answered;
}

void AnswerCounter::waitFor(int target) {
  // The atomic wait returns once the count differs from the value seen, so the loop rereads the
  // count and waits again until it reaches target.
  for (int seen = count(); seen < target; seen = count()) count_.wait(seen, std::memory_order_acquire);
}

bool AnswerCounter::waitFor(int target, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // This variant polls every 5 ms instead of using the atomic wait, so it can report false up to
  // about 5 ms after the deadline.
  while (count() < target) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace bench
