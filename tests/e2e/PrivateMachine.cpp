/*
 * Builds a throwaway machine for the end-to-end tests. The constructor makes a temporary root,
 * starts the bus launcher in it, and wires a Machine to a DBusServices transport and a programmed
 * authorization agent. It then installs the machine and main-queue scopes and runs the run-loop
 * queue on its own thread. Plugin calls are posted onto that queue, and their answers collect in a
 * CallAnswer that callers wait on with a limit. A mutex-guarded, process-wide set of live machines
 * lets busLogTails report every bus log, and the destructor undoes the setup in reverse order.
 */
#include "tests/e2e/PrivateMachine.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include "helperlink/HelperConstants.h"
#include "platform/security/ServiceManagement.h"
#include "tests/e2e/MachineBusLauncher.h"

namespace fs = std::filesystem;

namespace {
std::mutex liveMutex;
// Machines join this set at the end of their constructor and leave it first thing in their
// destructor, so a reader holding liveMutex sees only machines that are still whole.
std::set<const PrivateMachine*>& liveMachines() {  // guarded by liveMutex
  static std::set<const PrivateMachine*> machines;
  return machines;
}
}  // namespace

// These paths come from build-time macros, so they point into the build that compiled the tests.
std::string pathToBundle() { return VELTRANO_BUNDLE_DIR; }
std::string pathToOlderHelper() { return std::string(VELTRANO_BUILD_DIR) + "/helpers/com.veltrano.app.helper-41"; }
std::string pathToBuild() { return VELTRANO_BUILD_DIR; }
std::string pathToTool(const std::string& name) { return std::string(VELTRANO_BUILD_DIR) + "/bin/" + name; }

// firstAt_ is stamped only when the list was empty, so latency() measures up to the first answer.
// Waiters are notified after the lock is released.
void CallAnswer::add(ui::MethodAnswer answer) {
  {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) firstAt_ = std::chrono::steady_clock::now();
    answers_.push_back(std::move(answer));
  }
  answered_.notify_all();
}

// The predicate also covers answers that came before the wait began, as well as spurious wakeups.
// Only the first answer is returned, even when more have arrived; on timeout the result is
// nullopt.
std::optional<ui::MethodAnswer> CallAnswer::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!answered_.wait_for(lock, limit, [this] { return !answers_.empty(); })) return std::nullopt;
  return answers_.front();
}

size_t CallAnswer::count() const {
  std::lock_guard lock(mutex_);
  return answers_.size();
}

// The public sent field is set when the CallAnswer is constructed, which call() does just before
// resolving the plugin and posting the call.
std::chrono::milliseconds CallAnswer::latency() const {
  std::lock_guard lock(mutex_);
  return std::chrono::duration_cast<std::chrono::milliseconds>(firstAt_ - sent);
}

// The bus must start first because DBusServices needs its address. The queue thread starts only
// after both scopes exist, and the machine joins the live set last.
PrivateMachine::PrivateMachine() {
  std::string pattern = (fs::temp_directory_path() / "veltrano-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  ::chmod(root_.c_str(), 0755);  // peers of other users must reach the bus socket

  startBus();
  machine_ = std::make_unique<platform::machine::Machine>(root_, pathToBundle(), ::getuid());
  services_ = std::make_shared<platform::xpc::DBusServices>(address_, root_ / "dbus" / "services", ::getuid());
  agent_ = std::make_shared<platform::security::ProgrammedAuthorizationAgent>();
  machine_->setTransport(services_, services_);
  machine_->setAuthorizationAgent(agent_);
  machineScope_ = std::make_unique<platform::machine::Machine::Scope>(*machine_);
  queueScope_ = std::make_unique<platform::dispatch::ScopedMainQueue>(queue_);
  // The thread runs the queue until the destructor calls queue_.stop().
  mainThread_ = std::thread([this] { queue_.run(); });
  std::lock_guard lock(liveMutex);
  liveMachines().insert(this);
}

// Keeps a sliding window of the last lines lines. With lines = 2 and a file of a, b, c, reading c
// makes the size 3, so a is erased, leaving b, c.
std::string PrivateMachine::busLogTail(size_t lines) const {
  std::ifstream file(root_ / "bus.log");
  std::vector<std::string> last;
  for (std::string line; std::getline(file, line);) {
    last.push_back(line);
    if (last.size() > lines) last.erase(last.begin());
  }
  // The header says "(empty)" whenever no lines were kept, which includes a missing file or lines
  // = 0.
  std::string text = "--- last lines of " + (root_ / "bus.log").string() + (last.empty() ? " (empty)" : "") + "\n";
  for (const auto& line : last) text += "  " + line + "\n";
  return text;
}

std::string PrivateMachine::busLogTails(size_t lines) {
  // Holding liveMutex for the whole loop stops a destructor from unregistering, and so tearing
  // down, a machine while its log is being read.
  std::lock_guard lock(liveMutex);
  std::string text;
  for (const auto* machine : liveMachines()) text += machine->busLogTail(lines);
  return text;
}

// Starts the machine's bus; its first line of output is the address.
void PrivateMachine::startBus() {
  launcher_ = startMachineBus(pathToTool("veltrano-machine-bus"), root_, address_);
  if (address_.empty()) {
    std::fprintf(stderr, "the machine bus did not start; see %s/bus.log\n", root_.c_str());
    std::abort();
  }
}

// The old launcher is reaped before startBus writes address_ again. The run aborts if the address
// changed, because services_ and the tests keep using the old one.
void PrivateMachine::restartBus() {
  std::string before = address_;
  ::kill(launcher_, SIGTERM);
  ::waitpid(launcher_, nullptr, 0);
  startBus();
  if (address_ != before) {
    std::fprintf(stderr, "the restarted bus has another address: %s\n", address_.c_str());
    std::abort();
  }
}

PrivateMachine::~PrivateMachine() {
  {
    std::lock_guard lock(liveMutex);
    liveMachines().erase(this);
  }
  // The plugin was created on the main queue, so it is released there, while the queue still runs.
  onMain([this] { plugin_.reset(); });
  // Stopping the queue ends the thread's run(), so the join can return. The scopes are then
  // dropped in reverse order of creation, and only after that is the bus stopped.
  queue_.stop();
  mainThread_.join();
  queueScope_.reset();
  machineScope_.reset();
  ::kill(launcher_, SIGTERM);
  ::waitpid(launcher_, nullptr, 0);
  std::error_code ignored;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): tests never write the environment while machines run
  if (std::getenv("VELTRANO_KEEP_MACHINE") == nullptr) fs::remove_all(root_, ignored);
}

// The lambda captures by reference, which works only because this call blocks until done is set.
// It must not be called from the main queue thread, since that thread would then wait on itself.
void PrivateMachine::onMain(std::function<void()> work) {
  std::promise<void> done;
  queue_.async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// On the main queue, the plugin is created lazily. From any other thread, the function re-enters
// itself through onMain, so creation always happens on the main queue, and plugin_ is read after
// onMain has returned.
std::shared_ptr<VPNPlugin> PrivateMachine::plugin() {
  if (queue_.isCurrent()) {
    if (!plugin_) plugin_ = VPNPlugin::create();
  } else {
    onMain([this] { plugin(); });
  }
  return plugin_;
}

std::shared_ptr<CallAnswer> PrivateMachine::call(const std::string& method, ui::Value arguments) {
  auto answer = std::make_shared<CallAnswer>();
  auto target = plugin();
  // Every answer the MethodResult receives is added to the CallAnswer, which both lambdas keep
  // alive through its shared_ptr.
  queue_.async([target, answer, call = ui::MethodCall{method, std::move(arguments)}]() mutable {
    target->handleMethodCall(call, ui::MethodResult([answer](ui::MethodAnswer a) { answer->add(std::move(a)); }));
  });
  return answer;
}

std::string PrivateMachine::installPath() const { return machine_->resolve(kHelperInstallPath).string(); }

std::string PrivateMachine::dylib() const { return pathToBundle() + "/Contents/Frameworks/core.dylib"; }

// Creates the parent folders, then overwrites any file already at the install path. No job is
// registered here.
void PrivateMachine::installHelperFileOnly() {
  fs::create_directories(fs::path(installPath()).parent_path());
  fs::copy_file(pathToBundle() + "/Contents/Library/LaunchServices/" + kHelperLabel, installPath(),
                fs::copy_options::overwrite_existing);
}

void PrivateMachine::registerHelperJob() {
  std::string error;
  // The job runs the installed file as this user and passes this same uid as the authorized one.
  // Any failure aborts the test run.
  if (!services_->submitJob({kHelperLabel, installPath(), ::getuid(), {"--authorized-uid=" + std::to_string(::getuid())}},
                            error)) {
    std::fprintf(stderr, "cannot register the helper: %s\n", error.c_str());
    std::abort();
  }
}

void PrivateMachine::installOlderHelper() {
  fs::create_directories(fs::path(installPath()).parent_path());
  fs::copy_file(pathToOlderHelper(), installPath(), fs::copy_options::overwrite_existing);
  registerHelperJob();
}

// Asks the bus daemon for the process ID of the name's owner. The result is nullopt when the
// connection fails or the call returns an error, for example when nobody owns the name.
std::optional<pid_t> PrivateMachine::helperPid() {
  sd_bus* bus = nullptr;
  std::optional<pid_t> pid;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address_.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL
    sd_bus_message* reply = nullptr;
    uint32_t value = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", &error, &reply, "s", kHelperMachServiceName) >= 0 &&
        sd_bus_message_read(reply, "u", &value) >= 0) {
      pid = static_cast<pid_t>(value);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  return pid;
}

void PrivateMachine::setSilent(const std::string& member) {
  std::ofstream(root_ / "helper-knobs", std::ios::app) << "silent " << member << "\n";
}

// Each line is split on tabs into a pid, an operation and key=value parts. A part without '=' gets
// an empty value, and a repeated key keeps its last value. For example,
// "42\tconnect\tmtu=1400\tfast" gives pid 42, operation connect and fields {mtu: 1400, fast: ""}.
// Lines without an operation are skipped, and a missing file gives no records.
std::vector<CoreRecord> PrivateMachine::coreRecords() const {
  std::vector<CoreRecord> records;
  std::ifstream file(root_ / "core-record.log");
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string pid, part;
    CoreRecord record;
    if (!std::getline(fields, pid, '\t') || !std::getline(fields, record.operation, '\t')) continue;
    record.pid = static_cast<pid_t>(std::stol(pid));
    while (std::getline(fields, part, '\t')) {
      auto equals = part.find('=');
      record.fields[part.substr(0, equals)] = equals == std::string::npos ? "" : part.substr(equals + 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Polls every 20 ms until the deadline and then checks once more, so a limit of 0 still evaluates
// ready once.
bool PrivateMachine::waitForRecords(const std::function<bool(const std::vector<CoreRecord>&)>& ready,
                                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready(coreRecords())) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready(coreRecords());
}

// Takes the first matching record in file order. The result stays nullopt if none has appeared by
// the limit.
std::optional<pid_t> PrivateMachine::waitForOtherHelper(pid_t previous, const std::string& operation,
                                                        std::chrono::milliseconds limit) {
  std::optional<pid_t> other;
  waitForRecords(
      [&](const std::vector<CoreRecord>& records) {
        for (const auto& r : records) {
          if (r.pid != previous && r.operation == operation) {
            other = r.pid;
            return true;
          }
        }
        return false;
      },
      limit);
  return other;
}

// Checks the captured output first, then every regular file under the root, each read whole in
// binary.
bool PrivateMachine::anyTraceContains(const std::string& text) const {
  for (const auto& line : output_.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
  }
  return false;
}

// Keys are stored as string values, in the order they were given.
ui::Value args(std::initializer_list<std::pair<std::string, ui::Value>> entries) {
  ui::Map map;
  for (const auto& [key, value] : entries) map.push_back({ui::Value(key), value});
  return ui::Value(std::move(map));
}

std::string describeAnswer(const std::optional<ui::MethodAnswer>& answer) {
  return answer ? ui::describe(*answer) : "no answer";
}

// True only for a success answer that holds a null value. No answer, or an error answer, gives
// false.
bool isNull(const std::optional<ui::MethodAnswer>& answer) {
  return answer && std::holds_alternative<ui::SuccessAnswer>(*answer) &&
         std::get<ui::SuccessAnswer>(*answer).value.isNull();
}
