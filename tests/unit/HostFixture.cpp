/*
 * Builds a throwaway machine for each handler test: a temp root holding an app bundle whose
 * Info.plist carries kCarriedBuild, in-process services offering fake helpers for builds 40 to 43
 * that share one script, a programmed authorization agent and a virtual main queue. call() posts a
 * method call onto that queue, settles it and returns an AnswerLog that replies arriving later can
 * still fill. Settling also waits for the helper install thread, or, while a
 * HoldingAuthorizationAgent keeps an administrator request open, only until that request is
 * waiting. TearDown and the destructor unwind in order, so pending work and time-outs finish
 * before the scopes and files go.
 */
#include "tests/unit/HostFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "helperlink/HelperConstants.h"
#include "helperlink/HelperInstall.h"
#include "platform/dispatch/SerialThread.h"
#include "platform/foundation/FileManager.h"

namespace fs = std::filesystem;

Answer AnswerLog::only() const {
  auto answers = all();
  EXPECT_EQ(answers.size(), 1u) << "a call must be answered exactly once";
  // With no answer a labelled error answer is returned, so the caller's comparison fails readably;
  // with several, the first is used after the expectation above has failed.
  if (answers.empty()) return {ui::ErrorAnswer{"<no answer>", std::nullopt, std::nullopt}};
  return {answers.front()};
}

Answer nullAnswer() { return {ui::SuccessAnswer{}}; }
Answer stringAnswer(const std::string& text) { return {ui::SuccessAnswer{ui::Value(text)}}; }
Answer errorAnswer(const std::string& code, const std::string& message) {
  return {ui::ErrorAnswer{code, message, std::nullopt}};
}
Answer notImplementedAnswer() { return {ui::NotImplementedAnswer{}}; }

ui::Value args(std::initializer_list<std::pair<std::string, ui::Value>> entries) {
  ui::Map map;
  // Entries keep the order given, so tests can pass keys in an order unlike the operation's.
  for (const auto& [key, value] : entries) map.push_back({ui::Value(key), value});
  return ui::Value(std::move(map));
}

HostFixture::HostFixture() {
  std::string pattern = (fs::temp_directory_path() / "veltrano-unit-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the directory; without it nothing else can be
  // set up.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  root_ = made;
  bundle_ = root_ / "Applications" / "Veltrano.app";
  fs::create_directories(bundle_ / "Contents" / "Frameworks");
  fs::create_directories(bundle_ / "Contents" / "Library" / "LaunchServices");
  writeInfoPlist(platform::foundation::PropertyDictionary{
      {"CFBundleExecutable", std::string("Veltrano")},
      {"HelperCFBundleShortVersionString", std::string("1.4.0")},
      {"HelperCFBundleVersion", std::string(kCarriedBuild)}});
  // The bundle's own helper copy names the fake program of the carried build.
  std::ofstream(bundle_ / "Contents" / "Library" / "LaunchServices" / kHelperLabel)
      << fakeHelperProgramName(kCarriedBuild) << "\n";

  machine_ = std::make_unique<platform::machine::Machine>(root_ / "machine", bundle_, ::getuid());
  services_ = std::make_shared<platform::xpc::InProcessServices>(::getuid());
  agent_ = std::make_shared<platform::security::ProgrammedAuthorizationAgent>();
  machine_->setTransport(services_, services_);
  machine_->setAuthorizationAgent(agent_);
  // All four builds record into script_, so instance numbers count launches over every build.
  for (const char* build : {"40", "41", "42", "43"}) addFakeHelperProgram(*services_, build, script_);

  queue_.addSettler([services = services_] { services->settle(); });
  // The version check installs on a thread of its own: wait for it, unless it is waiting for
  // an administrator whom the test holds.
  queue_.addSettler([this] {
    // The local copy keeps the agent alive for the whole wait.
    std::shared_ptr<HoldingAuthorizationAgent> holding = holdingAgent_;
    if (!holding) {
      helperInstallThread().drain();
      return;
    }
    // A marker posted behind the queued install work: once it runs, the thread has caught up. If
    // the agent instead holds an unreleased request, draining would block forever, so settling
    // stops there.
    auto done = std::make_shared<bool>(false);
    helperInstallThread().post([holding, done] { holding->markDone(done); });
    holding->waitUntilHoldingOr(done);
  });
  queueScope_ = std::make_unique<platform::dispatch::ScopedMainQueue>(queue_);
  machineScope_ = std::make_unique<platform::machine::Machine::Scope>(*machine_);
  // MethodResult misuse reports are collected and checked in TearDown; the previous handler is
  // restored in the destructor.
  previousMisuseHandler_ = ui::MethodResult::setMisuseHandler([this](const std::string& problem) {
    std::lock_guard lock(misuseMutex_);
    misuse_.push_back(problem);
  });
}

void HostFixture::TearDown() {
  // Released first so an install blocked on the administrator can finish before the time-outs
  // fire.
  if (holdingAgent_) holdingAgent_->release();
  // Let every pending time-out fire, so that no call is left unanswered.
  advance(60s);
  std::lock_guard lock(misuseMutex_);
  // gtest builds the streamed message only when the expectation fails, so front() is read only
  // when misuse_ has an entry.
  EXPECT_TRUE(misuse_.empty()) << "method result misuse: " << misuse_.front();
}

HostFixture::~HostFixture() {
  // The plugin goes first and its remaining work is settled while the queue and machine scopes
  // still stand; the scopes then go in reverse order of creation.
  plugin_.reset();
  settle();
  ui::MethodResult::setMisuseHandler(previousMisuseHandler_);
  machineScope_.reset();
  queueScope_.reset();
  services_->settle();
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

std::shared_ptr<VPNPlugin> HostFixture::pluginPtr() {
  // Created on first use, so a test can change the machine before the plugin exists.
  if (!plugin_) plugin_ = VPNPlugin::create();
  return plugin_;
}

VPNPlugin& HostFixture::plugin() { return *pluginPtr(); }

std::shared_ptr<AnswerLog> HostFixture::call(const std::string& method, ui::Value arguments) {
  auto log = std::make_shared<AnswerLog>();
  auto target = pluginPtr();
  // The call runs on the virtual main queue, and the captured shared_ptr keeps the plugin alive
  // until it does.
  queue_.async([target, log, call = ui::MethodCall{method, std::move(arguments)}]() mutable {
    target->handleMethodCall(call, ui::MethodResult([log](ui::MethodAnswer answer) { log->add(std::move(answer)); }));
  });
  // After settling, immediate replies are in the log; delayed ones arrive when the test advances
  // the clock.
  settle();
  return log;
}

void HostFixture::installHelper(const std::string& build) {
  fs::path path = machine_->resolve(kHelperInstallPath);
  fs::create_directories(path.parent_path());
  // The file's only line names the fake program, so the build launched is the one written here;
  // installedProgram reads it back.
  std::ofstream(path) << fakeHelperProgramName(build) << "\n";
  std::string error;
  ASSERT_TRUE(services_->submitJob({kHelperLabel, path, ::getuid(), {}}, error)) << error;
}

bool HostFixture::helperFileExists() const {
  return platform::foundation::FileManager::defaultManager().fileExistsAtPath(kHelperInstallPath);
}

std::string HostFixture::installedProgram() const {
  std::ifstream file(machine_->resolve(kHelperInstallPath));
  std::string line;
  std::getline(file, line);
  return line;
}

void HostFixture::writeInfoPlist(std::optional<platform::foundation::PropertyDictionary> entries) {
  fs::path file = bundle_ / "Contents" / "Info.plist";
  // nullopt removes Info.plist, for tests of a bundle that has none.
  if (!entries) {
    fs::remove(file);
    return;
  }
  ASSERT_TRUE(platform::foundation::writePropertyList(file, *entries));
}

std::shared_ptr<HoldingAuthorizationAgent> HostFixture::holdAuthorization() {
  std::thread::id replyThread;
  // Learns the reply thread's id by running a task there; settling makes sure the task ran before
  // the id is read.
  services_->runOnReplyThread([&replyThread] { replyThread = std::this_thread::get_id(); });
  services_->settle();
  holdingAgent_ = std::make_shared<HoldingAuthorizationAgent>(replyThread);
  machine_->setAuthorizationAgent(holdingAgent_);
  return holdingAgent_;
}

platform::security::AuthorizationVerdict HoldingAuthorizationAgent::ask(const platform::security::AuthorizationRequest&) {
  std::unique_lock lock(mutex_);
  ++asked_;
  // On the reply thread it fails the test and allows at once, since blocking there would stall
  // every reply.
  if (std::this_thread::get_id() == forbidden_) {
    ADD_FAILURE() << "the administrator was asked on the connection's reply thread";
    return platform::security::AuthorizationVerdict::Allow;
  }
  // waiting_ counts requests blocked here; the notify wakes waitUntilHoldingOr.
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_; });
  --waiting_;
  return platform::security::AuthorizationVerdict::Allow;
}

void HoldingAuthorizationAgent::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

int HoldingAuthorizationAgent::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

int HoldingAuthorizationAgent::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void HoldingAuthorizationAgent::waitUntilHoldingOr(const std::shared_ptr<bool>& done) {
  std::unique_lock lock(mutex_);
  // Returns once the marker has run or a request is held and not yet released.
  changed_.wait(lock, [&] { return *done || (waiting_ > 0 && !released_); });
}

void HoldingAuthorizationAgent::markDone(const std::shared_ptr<bool>& done) {
  std::lock_guard lock(mutex_);
  *done = true;
  changed_.notify_all();
}
