#include "ui/console/ConsoleUILayer.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/appkit/AppKit.h"
#include "platform/foundation/ShownText.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/machine/SystemMachine.h"
#include "platform/network/TunnelState.h"
#include "platform/security/TerminalAgent.h"
#include "platform/uiengine/Codec.h"
#include "ui/channel/Answers.h"
#include "ui/channel/TunnelStatus.h"
#include "ui/channel/VPNMethods.h"
#include "ui/console/ConsoleSyntax.h"
#include "ui/console/LineEditor.h"

namespace console {
namespace ui = platform::uiengine;
using Clock = std::chrono::steady_clock;

namespace {
using vpnchannel::kDeepLinkChannel;
using vpnchannel::kVPNChannel;
constexpr const char* kPrompt = "veltrano> ";
constexpr const char* kQuestionPrompt = "[y/N]> ";

// The exit status of a scripted session; set before the application terminates.
std::atomic<int> exitStatus{0};
constexpr int kStatusErrorAnswer = 1;
constexpr int kStatusRejectedLine = 2;
constexpr int kStatusUnanswered = 3;
void exitWithSessionStatus() {
  if (int status = exitStatus.load(); status != 0) std::_Exit(status);
}

// The editor of an interactive console; set once at start and never destroyed: the reader, its
// relay thread and the exit handlers use it until the process is gone, after static destruction
// began too.
LineEditor* editor = nullptr;

// The console's own text: whole lines, never in the middle of a line of the host's, and above
// the prompt on a terminal. What it holds from outside (an answer's words, a link, an echoed
// script line, a polkit agent's output) is shown as such text is: no control character of it
// reaches the terminal.
void say(const std::string& text) {
  const std::string shown = platform::foundation::shownLines(text);
  if (editor) {
    editor->printAbove(shown);
    return;
  }
  auto lock = platform::foundation::lockOutput();
  std::string line = shown + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

bool onThisSystem() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* kind = std::getenv("VELTRANO_MACHINE");
  return kind != nullptr && std::string(kind) == "system";
}

std::vector<std::string> completions(const std::string& before) {
  std::vector<std::string> found;
  auto space = before.find_last_of(" \t");
  if (space == std::string::npos) {
    for (const auto& method : vpnMethods()) {
      if (method.name.rfind(before, 0) == 0) found.push_back(method.name);
    }
    for (const auto& event : consoleEvents()) {
      if (event.name.rfind(before, 0) == 0) found.push_back(event.name);
    }
    return found;
  }
  std::string word = before.substr(space + 1);
  auto words = splitWords(before.substr(0, space));
  if (!words || words->empty() || word.find('=') != std::string::npos) return found;
  const MethodInfo* method = findMethod(words->front());
  if (method == nullptr) return found;
  for (const auto& key : method->keys) {
    bool given = false;
    for (size_t i = 1; i < words->size(); ++i) given = given || (*words)[i].rfind(key + "=", 0) == 0;
    if (!given && key.rfind(word, 0) == 0) found.push_back(key + "=");
  }
  return found;
}

// The process id of the machine's helper, asked of the machine's bus (on this system, of the
// system bus).
std::string describeHelperProcess() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* set = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const bool system = onThisSystem();
  if (set == nullptr && !system) return "no machine bus (DBUS_SYSTEM_BUS_ADDRESS is not set)";
  const std::string address = set != nullptr ? std::string(set) : platform::machine::systemBusAddress();
  sd_bus* bus = nullptr;
  std::optional<uint32_t> pid;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    uint32_t value = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", &error, &reply, "s", "com.veltrano.app.helper") >= 0 &&
        sd_bus_message_read(reply, "u", &value) >= 0) {
      pid = value;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_flush_close_unref(bus);
  if (!pid) return "the helper is not running (the bus starts it for the first call that needs it)";
  std::string id = std::to_string(*pid);
  return "helper pid " + id + " (from another shell, " + (system ? "as root, " : "") + "kill -KILL " + id +
         " stops it; the next call relaunches it with the settings replayed)";
}
}  // namespace

// State shared by the UI thread, the line-reading thread and the authorization prompt.
struct ConsoleUILayer::Shared {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  ui::UILayerHost* host = nullptr;  // null once stopped
  struct PendingCall {
    std::string method;
    // How long the administrator questions that this call waited for were open: its 5 s start
    // only once they are answered.
    Clock::duration asking{};
  };
  std::map<uint64_t, PendingCall> pendingCalls;  // by id: each call not yet answered
  uint64_t nextCall = 0;
  int errorAnswers = 0;
  int rejectedLines = 0;
  bool questionPending = false;
  std::optional<uint64_t> asker;  // the call whose handler put the open question
  // The reader waits for the application to take the call it sent last (its handler may ask).
  bool lineInProgress = false;
  std::optional<uint64_t> lastSent;
  std::string question;
  platform::security::PromptReply answer;
  bool interactive = false;
  // Another program asks on the terminal (a polkit agent): the reader keeps away from it, holding
  // what was typed ahead, until the terminal is taken back.
  bool lendRequested = false;
  bool lent = false;
  bool rowLeftOpen = false;  // the program ended in the middle of a row
  bool readerGone = false;  // the input ended: nobody reads the terminal any more

  // Posts to the UI thread while the layer is running.
  void toLayer(platform::dispatch::Task task) {
    std::lock_guard lock(mutex);
    if (host != nullptr) host->postToLayer(std::move(task));
  }

  // Reader thread: puts a pending administrator question to the person. False when none.
  bool answerQuestion() {
    std::string text;
    {
      std::lock_guard lock(mutex);
      if (!questionPending) return false;
      text = question;
    }
    // The question is shown on its own line; its [y/N] goes to the prompt.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() > 6 && text.compare(text.size() - 6, 6, " [y/N]") == 0) text.resize(text.size() - 6);
    auto opened = Clock::now();
    auto given = editor->ask(text, kQuestionPrompt);
    using platform::security::PromptReply;
    std::lock_guard lock(mutex);
    if (asker) {
      if (auto call = pendingCalls.find(*asker); call != pendingCalls.end()) call->second.asking += Clock::now() - opened;
    }
    switch (given.outcome) {
      case LineEditor::Outcome::Line:
        answer = {PromptReply::Kind::Line, given.line};
        break;
      case LineEditor::Outcome::Cancelled:
        answer = {PromptReply::Kind::Cancelled, {}};
        break;
      default:
        answer = {PromptReply::Kind::EndOfInput, {}};
        break;
    }
    questionPending = false;
    changed.notify_all();
    return true;
  }

  // Reader thread: keeps away from the terminal while another program asks there. False when
  // none does.
  bool lendTerminal() {
    {
      std::lock_guard lock(mutex);
      if (!lendRequested || host == nullptr) return false;
    }
    editor->stepAside("(what you typed ahead is not for the polkit agent; it follows after its question)");
    std::unique_lock lock(mutex);
    lent = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !lendRequested || host == nullptr; });
    lent = false;
    const bool open = std::exchange(rowLeftOpen, false);
    lock.unlock();
    editor->stepBack(open);
    return true;
  }

  // Reader thread: waits until `done` (or the layer stops), answering questions and lending the
  // terminal meanwhile.
  template <typename Done>
  void waitFor(Done done) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done() || host == nullptr || questionPending || (lendRequested && !lent); });
        if (host == nullptr || (!questionPending && !lendRequested)) return;
      }
      if (!lendTerminal()) answerQuestion();
    }
  }

  // Waits until what was posted so far has run on the UI thread and then on the main queue.
  void syncWithApplication(const std::shared_ptr<Shared>& self) {
    auto reached = std::make_shared<bool>(false);
    toLayer([self, reached] {
      std::lock_guard lock(self->mutex);
      if (self->host == nullptr) return;
      self->host->postToHost([self, reached] {
        std::lock_guard inner(self->mutex);
        *reached = true;
        self->changed.notify_all();
      });
    });
    waitFor([&] { return *reached; });
  }
};

namespace {
using Shared = ConsoleUILayer::Shared;

void sendCall(const std::shared_ptr<Shared>& shared, const CallLine& call) {
  ui::UILayerHost* host;
  uint64_t id;
  std::vector<std::string> hints = callHints(call);
  {
    std::lock_guard lock(shared->mutex);
    host = shared->host;
    if (host == nullptr) return;
    id = shared->nextCall++;
    shared->pendingCalls[id] = {call.method, {}};
    shared->lastSent = id;
    if (!hints.empty()) ++shared->rejectedLines;
  }
  auto sent = Clock::now();
  host->sendToHost(
      kVPNChannel, vpnchannel::encodeCall(call),
      [shared, id, method = call.method, sent, lineHints = std::move(hints)](const std::optional<ui::Bytes>& reply) {
        auto took = Clock::now() - sent;
        Clock::duration asking{};
        {
          std::lock_guard lock(shared->mutex);
          if (auto call = shared->pendingCalls.find(id); call != shared->pendingCalls.end()) asking = call->second.asking;
        }
        auto shown = vpnchannel::describeCallAnswer(method, reply, took, asking, lineHints);
        const bool error = shown.error;
        // The answer and its hints in one piece: no prompt is drawn between them.
        say(shown.text);
        std::lock_guard lock(shared->mutex);
        if (error) ++shared->errorAnswers;
        shared->pendingCalls.erase(id);
        shared->changed.notify_all();
      });
}

std::string describeWindow(size_t index, const platform::appkit::Window& window) {
  auto f = window.frame();
  std::ostringstream text;
  text << "window " << index + 1 << ": " << (window.isVisible() ? "visible" : "hidden") << ", "
       << (window.isKeyWindow() ? "key" : "not key") << ", frame " << f.x << " " << f.y << " " << f.width << "x"
       << f.height;
  return text.str();
}

// Before the application quits: what will never be answered, and the session's outcome. A
// scripted session that did not go as written ends with a status of its own and a closing line
// on standard error that says why: the highest of 3 (calls left unanswered), 2 (lines rejected
// or not taken as typed), 1 (error answers).
void sayGoodbye(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(shared->mutex);
  std::string methods;
  for (const auto& [id, call] : shared->pendingCalls) methods += (methods.empty() ? "" : ", ") + call.method;
  if (!shared->pendingCalls.empty()) {
    say("quitting with " + std::to_string(shared->pendingCalls.size()) + " call(s) still unanswered: " + methods);
  }
  if (shared->interactive) return;
  int status = 0;
  std::string why;
  auto add = [&](int count, int code, const std::string& what) {
    if (count == 0) return;
    status = std::max(status, code);
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + what;
  };
  add(static_cast<int>(shared->pendingCalls.size()), kStatusUnanswered, "call(s) left unanswered (" + methods + ")");
  add(shared->rejectedLines, kStatusRejectedLine, "line(s) rejected or not taken as typed");
  add(shared->errorAnswers, kStatusErrorAnswer, "call(s) answered with an error");
  if (status == 0) return;
  int expected = 0;
  exitStatus.compare_exchange_strong(expected, status);
  std::string line = platform::foundation::shownText("veltrano: exit status " + std::to_string(status) + ": " + why) + "\n";
  auto output = platform::foundation::lockOutput();
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

void runEvent(const std::shared_ptr<Shared>& shared, const EventLine& event) {
  using platform::appkit::Application;
  platform::dispatch::Task task;
  if (event.name == ":help") {
    say(helpText());
    return;
  } else if (event.name == ":helper-pid") {
    say(describeHelperProcess());
    return;
  } else if (event.name == ":status") {
    // The kernel's word, not the helper's: "Connected" only while the tunnel is up.
    static const auto tunnel = platform::network::makeKernelTunnelStateSource();
    say(vpnchannel::describeTunnel(tunnel->read(), vpnchannel::WallClock::system()));
    return;
  } else if (event.name == ":reopen") {
    task = [] {
      bool answer = Application::shared().reopen();
      say(std::string("reopen handled: ") + (answer ? "yes" : "no"));
    };
  } else if (event.name == ":close") {
    task = [] {
      auto& windows = Application::shared().windows();
      if (windows.empty()) return say("no window to close");
      if (!windows.front()->isVisible()) return say("the main window is already closed (:reopen brings it back)");
      windows.front()->close();
      say("main window closed");
    };
  } else if (event.name == ":link") {
    task = [argument = event.argument] {
      platform::appkit::UserActivity activity;
      activity.webpageURL = argument;
      Application::shared().continueUserActivity(activity);
    };
  } else if (event.name == ":windows") {
    task = [] {
      auto& windows = Application::shared().windows();
      if (windows.empty()) say("no windows");
      for (size_t i = 0; i < windows.size(); ++i) say(describeWindow(i, *windows[i]));
    };
  } else if (event.name == ":quit") {
    sayGoodbye(shared);
    task = [] { Application::shared().terminate(); };
  } else {
    return;  // :wait and :sleep steer the reader
  }
  std::lock_guard lock(shared->mutex);
  if (shared->host != nullptr) shared->host->postToHost(std::move(task));
}

void handleLine(const std::shared_ptr<Shared>& shared, const Line& line) {
  if (auto* error = std::get_if<SyntaxError>(&line)) {
    {
      std::lock_guard lock(shared->mutex);
      ++shared->rejectedLines;
    }
    return say(error->text);
  }
  if (auto* event = std::get_if<EventLine>(&line)) return runEvent(shared, *event);
  if (auto* call = std::get_if<CallLine>(&line)) sendCall(shared, *call);
}

bool stopped(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(shared->mutex);
  return shared->host == nullptr;
}

// Reads lines until the end of input. Administrator questions, :wait and :sleep are taken here;
// everything else goes to the UI thread in order.
void readLines(std::shared_ptr<Shared> shared) {
  for (;;) {
    if (stopped(shared)) return;
    if (shared->interactive && (shared->lendTerminal() || shared->answerQuestion())) continue;
    std::optional<std::string> text;
    if (shared->interactive) {
      auto read = editor->readLine(kPrompt);
      if (read.outcome == LineEditor::Outcome::Interrupted) continue;
      // Ctrl-C gives up a line being typed; at an empty prompt it quits as :quit does.
      if (read.outcome == LineEditor::Outcome::Cancelled && read.line.find_first_not_of(" \t") != std::string::npos) {
        continue;
      }
      if (read.outcome == LineEditor::Outcome::Cancelled) read = {LineEditor::Outcome::Line, ":quit"};
      if (read.outcome == LineEditor::Outcome::Line) {
        text = read.line;
        // A secret is neither shown (the editor masked it) nor kept.
        if (maskSecrets(read.line) == read.line && read.line.find_first_not_of(" \t") != std::string::npos) {
          editor->addHistory(read.line);
        }
      }
    } else {
      std::string line;
      if (std::getline(std::cin, line)) text = line;
    }
    if (!text) break;
    Line line = parseLine(*text);
    auto* event = std::get_if<EventLine>(&line);
    const bool scriptControl = event != nullptr && (event->name == ":wait" || event->name == ":sleep");
    // A script's lines are echoed on the UI thread, in order with the answers printed there;
    // :wait and :sleep only steer the script and are not echoed.
    if (!shared->interactive && !scriptControl) {
      std::string shown = *text;
      if (!shown.empty() && shown.back() == '\r') shown.pop_back();
      shared->toLayer([shown = maskSecrets(shown)] { say("> " + shown); });
    }
    if (event != nullptr && event->name == ":wait") {
      // Every call already sent is answered before the next line is read.
      shared->syncWithApplication(shared);
      shared->waitFor([&] { return shared->pendingCalls.empty(); });
      continue;
    }
    if (event != nullptr && event->name == ":sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(*parseSleep(event->argument)));
      continue;
    }
    {
      std::lock_guard lock(shared->mutex);
      shared->lineInProgress = true;
      shared->lastSent.reset();
    }
    shared->toLayer([shared, line = std::move(line)] { handleLine(shared, line); });
    // Lines take effect one after another: what a line prints at once comes before the next
    // prompt (and a script's transcript reads in order).
    shared->syncWithApplication(shared);
    {
      std::lock_guard lock(shared->mutex);
      shared->lineInProgress = false;
    }
  }
  {
    std::lock_guard lock(shared->mutex);
    shared->readerGone = true;
    shared->changed.notify_all();
  }
  // End of input: quit, as a person closing the console would.
  shared->toLayer([shared] { handleLine(shared, EventLine{":quit", ""}); });
}
}  // namespace

ConsoleUILayer::ConsoleUILayer() : shared_(std::make_shared<Shared>()) {}

ConsoleUILayer::~ConsoleUILayer() = default;

void ConsoleUILayer::start(ui::UILayerHost& host) {
  const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->host = &host;
    shared_->interactive = interactive;
  }
  // Registered before the editor's own exit handler, so that it runs after it.
  static std::once_flag registerExit;
  std::call_once(registerExit, [] { std::atexit(exitWithSessionStatus); });
  if (auto error = platform::security::authorizationSettingError()) {
    std::cerr << platform::foundation::shownText("error: " + *error) << std::endl;
    exitStatus = 2;
    host.postToHost([] { platform::appkit::Application::shared().terminate(); });
    return;
  }
  if (interactive) {
    if (editor == nullptr) editor = new LineEditor(completions, maskSecrets);
    say("Veltrano console. Type :help for the methods and events, Tab to complete, :quit to leave.");
    // The administrator question is put by the reader, with a prompt of its own.
    platform::security::setTerminalPromptProvider([shared = shared_](const std::string& question) {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->host == nullptr) return platform::security::PromptReply{};
        shared->question = question;
        shared->questionPending = true;
        shared->answer = {};
        // A question that comes while the reader waits for a call to be taken is that call's
        // handler's (an installation on the main queue): its 5 s wait for the answer. One that
        // comes at any other time (an update found by a reply) holds no call back.
        shared->asker.reset();
        if (shared->lineInProgress) shared->asker = shared->lastSent;
        shared->changed.notify_all();
      }
      editor->interrupt();
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return !shared->questionPending; });
      return shared->answer;
    });
    // A polkit agent asking on the terminal borrows it from the reader, and prints above the prompt.
    platform::security::TerminalConsole console;
    console.lend = [shared = shared_] {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->host == nullptr || shared->readerGone) return;
        shared->lendRequested = true;
        shared->changed.notify_all();
      }
      editor->interrupt();
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->lent || shared->host == nullptr || shared->readerGone; });
    };
    console.takeBack = [shared = shared_](bool rowLeftOpen) {
      std::lock_guard lock(shared->mutex);
      shared->rowLeftOpen = rowLeftOpen;
      shared->lendRequested = false;
      shared->changed.notify_all();
    };
    console.print = [](const std::string& line) { say(line); };
    platform::security::setTerminalConsole(std::move(console));
  }
  // The reader blocks in a read that nothing can interrupt; it is left to end with the process.
  std::thread(readLines, shared_).detach();
}

void ConsoleUILayer::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  if (channel == kDeepLinkChannel) {
    if (auto link = vpnchannel::describeDeepLink(message)) say(*link);
  }
  if (reply) reply(std::nullopt);
}

void ConsoleUILayer::stop() {
  platform::security::setTerminalPromptProvider(nullptr);
  platform::security::setTerminalConsole(std::nullopt);
  std::lock_guard lock(shared_->mutex);
  shared_->host = nullptr;
  if (shared_->questionPending) {
    shared_->questionPending = false;
    shared_->answer = {};
  }
  shared_->changed.notify_all();
}

// This build's UI layer.
[[maybe_unused]] const bool registered = [] {
  platform::uiengine::setUILayerFactory([] { return std::make_unique<ConsoleUILayer>(); });
  return true;
}();

}  // namespace console
