#include "ui/console/ConsoleUILayer.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/appkit/AppKit.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/security/TerminalAgent.h"
#include "platform/uiengine/Codec.h"
#include "ui/console/ConsoleSyntax.h"
#include "ui/console/LineEditor.h"

namespace console {
namespace ui = platform::uiengine;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kVPNChannel = "com.tovrelix.app/vpn";
constexpr const char* kDeepLinkChannel = "veltrano/deep_link";
constexpr const char* kPrompt = "veltrano> ";
constexpr const char* kQuestionPrompt = "[y/N]> ";
constexpr auto kHelperTimeOut = std::chrono::seconds(5);

// The exit status of a scripted session; set before the application terminates.
std::atomic<int> exitStatus{0};
void exitWithSessionStatus() {
  if (int status = exitStatus.load(); status != 0) std::_Exit(status);
}

// The editor of an interactive console; set once at start and never destroyed: the reader, its
// relay thread and the exit handlers use it until the process is gone, after static destruction
// began too.
LineEditor* editor = nullptr;

// The console's own text: whole lines, never in the middle of a line of the host's, and above
// the prompt on a terminal.
void say(const std::string& text) {
  if (editor) {
    editor->printAbove(text);
    return;
  }
  auto lock = platform::foundation::lockOutput();
  std::string line = text + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

std::string describeAnswer(const ui::MethodAnswer& answer) {
  if (auto* success = std::get_if<ui::SuccessAnswer>(&answer)) return ui::describe(success->value);
  if (auto* error = std::get_if<ui::ErrorAnswer>(&answer)) {
    return "error " + error->code + (error->message ? ": " + *error->message : std::string());
  }
  return "not implemented";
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

// The process id of the machine's helper, asked of the machine's bus.
std::string describeHelperProcess() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process writes its environment
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address == nullptr) return "no machine bus (DBUS_SYSTEM_BUS_ADDRESS is not set)";
  sd_bus* bus = nullptr;
  std::optional<uint32_t> pid;
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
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
  return "helper pid " + id + " (from another shell, kill -KILL " + id +
         " stops it; the next call relaunches it with the settings replayed)";
}
}  // namespace

// State shared by the UI thread, the line-reading thread and the authorization prompt.
struct ConsoleUILayer::Shared {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  ui::UILayerHost* host = nullptr;  // null once stopped
  std::map<uint64_t, std::string> pendingCalls;  // by id: the method of each call not yet answered
  uint64_t nextCall = 0;
  int errorAnswers = 0;
  bool questionPending = false;
  Clock::duration questionTime{};  // how long administrator questions were open, in all
  std::string question;
  std::optional<std::string> answer;
  bool interactive = false;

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
    std::lock_guard lock(mutex);
    questionTime += Clock::now() - opened;
    answer = given;
    questionPending = false;
    changed.notify_all();
    return true;
  }

  // Reader thread: waits until `done` (or the layer stops), answering questions meanwhile.
  template <typename Done>
  void waitFor(Done done) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done() || host == nullptr || questionPending; });
        if (!questionPending || host == nullptr) return;
      }
      answerQuestion();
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
  ui::Value arguments;
  if (call.hasArguments) {
    ui::Map map;
    for (const auto& [key, value] : call.arguments) map.push_back({ui::Value(key), value});
    arguments = ui::Value(std::move(map));
  }
  ui::UILayerHost* host;
  uint64_t id;
  Clock::duration questionTimeAtSend;
  {
    std::lock_guard lock(shared->mutex);
    host = shared->host;
    if (host == nullptr) return;
    questionTimeAtSend = shared->questionTime;
    id = shared->nextCall++;
    shared->pendingCalls[id] = call.method;
  }
  auto sent = Clock::now();
  auto missing = missingRequiredKeys(call);
  const bool known = findMethod(call.method) != nullptr;
  host->sendToHost(
      kVPNChannel, ui::StandardMethodCodec::encodeMethodCall({call.method, std::move(arguments)}),
      [shared, id, method = call.method, sent, questionTimeAtSend, missing, known](std::optional<ui::Bytes> reply) {
        auto took = Clock::now() - sent;
        Clock::duration asking;
        {
          std::lock_guard lock(shared->mutex);
          asking = shared->questionTime - questionTimeAtSend;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        std::string text;
        bool error = false;
        std::optional<std::string> hint;
        if (!reply) {
          text = "no handler on the channel";
          error = true;
        } else if (auto decoded = ui::StandardMethodCodec::decodeAnswer(*reply);
                   auto* failure = std::get_if<ui::DecodeError>(&decoded)) {
          text = "unreadable answer (" + failure->reason + ")";
          error = true;
        } else {
          const auto& answer = std::get<ui::MethodAnswer>(decoded);
          text = describeAnswer(answer);
          auto* success = std::get_if<ui::SuccessAnswer>(&answer);
          // The channel answers a helper that stayed silent for 5 s with null, as it answers a
          // success; only the time tells them apart. The 5 s start once the helper is reached,
          // so the time the administrator question was open does not count.
          if (success != nullptr && success->value.isNull() && took - asking >= kHelperTimeOut) {
            text = "null after 5 s, no reply";
          }
          if (auto* refused = std::get_if<ui::ErrorAnswer>(&answer)) {
            error = true;
            if (refused->code == "xpc_connection_error") {
              if (auto reason = platform::security::takeRefusalReason()) hint = "why: " + *reason;
            }
          }
          if (std::holds_alternative<ui::NotImplementedAnswer>(answer) && !known) {
            hint = "hint: the channel has no method " + method + " (:help lists them)";
          }
        }
        if (missing) {
          hint = "hint: " + method + " was skipped by the host: it needs " + *missing + " as text";
        }
        say("[" + method + "] " + text + " (" + std::to_string(ms) + " ms)");
        if (hint) say("  " + *hint);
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

// Before the application quits: what will never be answered, and the session's outcome.
void sayGoodbye(const std::shared_ptr<Shared>& shared) {
  std::lock_guard lock(shared->mutex);
  if (!shared->pendingCalls.empty()) {
    std::string methods;
    for (const auto& [id, method] : shared->pendingCalls) methods += (methods.empty() ? "" : ", ") + method;
    say("quitting with " + std::to_string(shared->pendingCalls.size()) + " call(s) still unanswered: " + methods);
  }
  if (!shared->interactive && shared->errorAnswers > 0) {
    say(std::to_string(shared->errorAnswers) + " call(s) were answered with an error: exit status 1");
    int expected = 0;
    exitStatus.compare_exchange_strong(expected, 1);
  }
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
  } else if (event.name == ":reopen") {
    task = [] {
      bool answer = Application::shared().reopen();
      say(std::string("reopen handled: ") + (answer ? "yes" : "no"));
    };
  } else if (event.name == ":close") {
    task = [] {
      auto& windows = Application::shared().windows();
      if (windows.empty()) return say("no window to close");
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
  if (auto* error = std::get_if<SyntaxError>(&line)) return say(error->text);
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
    if (shared->interactive && shared->answerQuestion()) continue;
    std::optional<std::string> text;
    if (shared->interactive) {
      auto read = editor->readLine(kPrompt);
      if (read.outcome == LineEditor::Outcome::Interrupted) continue;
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
    shared->toLayer([shared, line = std::move(line)] { handleLine(shared, line); });
    // Lines take effect one after another: what a line prints at once comes before the next
    // prompt (and a script's transcript reads in order).
    shared->syncWithApplication(shared);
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
    std::cerr << "error: " << *error << std::endl;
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
        if (shared->host == nullptr) return std::optional<std::string>();
        shared->question = question;
        shared->questionPending = true;
        shared->answer.reset();
        shared->changed.notify_all();
      }
      editor->interrupt();
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return !shared->questionPending; });
      return shared->answer;
    });
  }
  // The reader blocks in a read that nothing can interrupt; it is left to end with the process.
  std::thread(readLines, shared_).detach();
}

void ConsoleUILayer::receive(const std::string& channel, const ui::Bytes& message, ui::BinaryReply reply) {
  if (channel == kDeepLinkChannel) {
    auto call = ui::StandardMethodCodec::decodeMethodCall(message);
    if (auto* link = std::get_if<ui::MethodCall>(&call)) say("deep link: " + ui::describe(link->arguments));
  }
  if (reply) reply(std::nullopt);
}

void ConsoleUILayer::stop() {
  platform::security::setTerminalPromptProvider(nullptr);
  std::lock_guard lock(shared_->mutex);
  shared_->host = nullptr;
  if (shared_->questionPending) {
    shared_->questionPending = false;
    shared_->answer.reset();
  }
  shared_->changed.notify_all();
}

// This build's UI layer.
[[maybe_unused]] const bool registered = [] {
  platform::uiengine::setUILayerFactory([] { return std::make_unique<ConsoleUILayer>(); });
  return true;
}();

}  // namespace console
