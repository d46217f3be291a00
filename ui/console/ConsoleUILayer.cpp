#include "ui/console/ConsoleUILayer.h"

#include <editline/readline.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/appkit/AppKit.h"
#include "platform/foundation/StandardOutput.h"
#include "platform/security/TerminalAgent.h"
#include "platform/uiengine/Codec.h"

namespace console {
namespace ui = platform::uiengine;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kVPNChannel = "com.tovrelix.app/vpn";
constexpr const char* kDeepLinkChannel = "veltrano/deep_link";

// The console's own text: whole lines, never in the middle of a line of the host's.
void say(const std::string& text) {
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

const char* kHelp =
    "VPN methods, on the channel com.tovrelix.app/vpn (keys in the order they are read):\n"
    "  print message\n"
    "  access\n"
    "  init app device_name device_brand device_model device_os_version\n"
    "  get_tunnel_version\n"
    "  get_status\n"
    "  on tlsMode\n"
    "  off\n"
    "  set_hive ip port hive dnsProtocol ipv6Enable\n"
    "  set_token app uid token device version\n"
    "  set_force_routing state\n"
    "  set_rules rules\n"
    "  e.g.  set_hive ip=10.0.0.1 port=443 hive=eu-1\n"
    "Values: a word or \"quoted text\" is a string; null is null; int:N, bool:true, double:X send\n"
    "other kinds (to send ill-typed arguments on purpose). A method with no key=value sends no\n"
    "arguments at all.\n"
    "Events for the application:\n"
    "  :reopen      a click on the Dock icon\n"
    "  :close       close the main window\n"
    "  :link URL    a universal link, as a user activity\n"
    "  :windows     each window's visibility, key status and frame\n"
    "  :quit        quit the application\n"
    "  :help        this text\n"
    "For scripts: :wait (until every call is answered), :sleep MS";
}  // namespace

std::optional<std::vector<std::string>> splitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
      word.push_back('\x01');  // marks "this word was quoted" for parseValue
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(word);
  return words;
}

std::optional<ui::Value> parseValue(const std::string& text) {
  if (text.find('\x01') != std::string::npos) {
    std::string plain;
    for (char c : text) {
      if (c != '\x01') plain.push_back(c);
    }
    return ui::Value(plain);
  }
  if (text == "null") return ui::Value();
  try {
    if (text.rfind("int:", 0) == 0) {
      size_t used = 0;
      long long n = std::stoll(text.substr(4), &used);
      if (used != text.size() - 4) return std::nullopt;
      if (n >= INT32_MIN && n <= INT32_MAX) return ui::Value(static_cast<int32_t>(n));
      return ui::Value(static_cast<int64_t>(n));
    }
    if (text.rfind("double:", 0) == 0) {
      size_t used = 0;
      double d = std::stod(text.substr(7), &used);
      if (used != text.size() - 7) return std::nullopt;
      return ui::Value(d);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text == "bool:true") return ui::Value(true);
  if (text == "bool:false") return ui::Value(false);
  if (text.rfind("bool:", 0) == 0) return std::nullopt;
  return ui::Value(text);
}

// State shared by the UI thread, the line-reading thread and the authorization prompt.
struct ConsoleUILayer::Shared {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  ui::UILayerHost* host = nullptr;  // null once stopped
  int pendingCalls = 0;
  bool questionPending = false;
  std::optional<std::string> answer;
  bool interactive = false;

  // Posts to the UI thread while the layer is running.
  void toLayer(platform::dispatch::Task task) {
    std::lock_guard lock(mutex);
    if (host != nullptr) host->postToLayer(std::move(task));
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
    // An administrator question holds the main queue until this reader gets the answer.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return *reached || host == nullptr || questionPending; });
  }
};

namespace {
using Shared = ConsoleUILayer::Shared;

void runEvent(const std::shared_ptr<Shared>& shared, const std::string& line);

void sendCall(const std::shared_ptr<Shared>& shared, const std::vector<std::string>& words) {
  const std::string& method = words.front();
  ui::Value arguments;
  if (words.size() > 1) {
    ui::Map map;
    for (size_t i = 1; i < words.size(); ++i) {
      auto equals = words[i].find('=');
      if (equals == std::string::npos || equals == 0) {
        say("expected key=value, not '" + words[i] + "' (try :help)");
        return;
      }
      auto value = parseValue(words[i].substr(equals + 1));
      if (!value) {
        say("cannot read the value of '" + words[i].substr(0, equals) + "' (try :help)");
        return;
      }
      map.push_back({ui::Value(words[i].substr(0, equals)), *value});
    }
    arguments = ui::Value(std::move(map));
  }
  ui::UILayerHost* host;
  {
    std::lock_guard lock(shared->mutex);
    host = shared->host;
    if (host == nullptr) return;
    ++shared->pendingCalls;
  }
  auto sent = Clock::now();
  host->sendToHost(kVPNChannel, ui::StandardMethodCodec::encodeMethodCall({method, std::move(arguments)}),
                   [shared, method, sent](std::optional<ui::Bytes> reply) {
                     auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
                     std::string text;
                     if (!reply) {
                       text = "no handler on the channel";
                     } else {
                       auto answer = ui::StandardMethodCodec::decodeAnswer(*reply);
                       if (auto* error = std::get_if<ui::DecodeError>(&answer)) {
                         text = "unreadable answer (" + error->reason + ")";
                       } else {
                         text = describeAnswer(std::get<ui::MethodAnswer>(answer));
                       }
                     }
                     say("[" + method + "] " + text + " (" + std::to_string(ms) + " ms)");
                     std::lock_guard lock(shared->mutex);
                     --shared->pendingCalls;
                     shared->changed.notify_all();
                   });
}

void handleLine(const std::shared_ptr<Shared>& shared, const std::string& line) {
  auto words = splitWords(line);
  if (!words) {
    say("unbalanced quotes");
    return;
  }
  if (words->empty() || words->front().front() == '#') return;
  if (words->front().front() == ':') {
    runEvent(shared, line);
    return;
  }
  sendCall(shared, *words);
}

std::string describeWindow(size_t index, const platform::appkit::Window& window) {
  auto f = window.frame();
  std::ostringstream text;
  text << "window " << index + 1 << ": " << (window.isVisible() ? "visible" : "hidden") << ", "
       << (window.isKeyWindow() ? "key" : "not key") << ", frame " << f.x << " " << f.y << " " << f.width << "x"
       << f.height;
  return text.str();
}

void runEvent(const std::shared_ptr<Shared>& shared, const std::string& line) {
  std::istringstream in(line);
  std::string event;
  std::string argument;
  in >> event;
  std::getline(in >> std::ws, argument);
  using platform::appkit::Application;
  platform::dispatch::Task task;
  if (event == ":help") {
    say(kHelp);
    return;
  } else if (event == ":reopen") {
    task = [] {
      bool answer = Application::shared().reopen();
      say(std::string("reopen handled: ") + (answer ? "yes" : "no"));
    };
  } else if (event == ":close") {
    task = [] {
      auto& windows = Application::shared().windows();
      if (windows.empty()) return say("no window to close");
      windows.front()->close();
      say("main window closed");
    };
  } else if (event == ":link") {
    if (argument.empty()) return say("usage: :link URL");
    task = [argument] {
      platform::appkit::UserActivity activity;
      activity.webpageURL = argument;
      Application::shared().continueUserActivity(activity);
    };
  } else if (event == ":windows") {
    task = [] {
      auto& windows = Application::shared().windows();
      if (windows.empty()) say("no windows");
      for (size_t i = 0; i < windows.size(); ++i) say(describeWindow(i, *windows[i]));
    };
  } else if (event == ":quit") {
    task = [] { Application::shared().terminate(); };
  } else {
    say("unknown event " + event + " (try :help)");
    return;
  }
  std::lock_guard lock(shared->mutex);
  if (shared->host != nullptr) shared->host->postToHost(std::move(task));
}

// Reads lines until the end of input. An answer to a pending authorization question, :wait and
// :sleep are taken here; everything else goes to the UI thread in order.
void readLines(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::optional<std::string> line;
    if (shared->interactive) {
      char* raw = ::readline("veltrano> ");
      if (raw != nullptr) {
        line = raw;
        if (*raw != '\0') ::add_history(raw);
        std::free(raw);
      }
    } else {
      std::string text;
      if (std::getline(std::cin, text)) line = text;
    }
    {
      std::unique_lock lock(shared->mutex);
      if (shared->questionPending) {
        shared->answer = line;
        shared->questionPending = false;
        shared->changed.notify_all();
        if (line) continue;
      }
    }
    if (!line) break;
    auto words = splitWords(*line);
    const bool scriptControl = words && !words->empty() && (words->front() == ":wait" || words->front() == ":sleep");
    // A script's lines are echoed on the UI thread, in order with the answers printed there;
    // :wait and :sleep only steer the script and are not echoed.
    if (!shared->interactive && !scriptControl) shared->toLayer([text = *line] { say("> " + text); });
    if (words && !words->empty() && words->front() == ":wait") {
      // Every call already sent is answered before the next line is read.
      shared->syncWithApplication(shared);
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->pendingCalls == 0 || shared->host == nullptr; });
      continue;
    }
    if (words && words->size() == 2 && words->front() == ":sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi((*words)[1].c_str())));
      continue;
    }
    shared->toLayer([shared, text = *line] { handleLine(shared, text); });
    // Lines take effect one after another: what a line prints at once comes before the next
    // prompt (and a script's transcript reads in order).
    shared->syncWithApplication(shared);
  }
  // End of input: quit, as a person closing the console would.
  shared->toLayer([shared] { handleLine(shared, ":quit"); });
}
}  // namespace

ConsoleUILayer::ConsoleUILayer() : shared_(std::make_shared<Shared>()) {}

ConsoleUILayer::~ConsoleUILayer() = default;

void ConsoleUILayer::start(ui::UILayerHost& host) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->host = &host;
    shared_->interactive = ::isatty(STDIN_FILENO) == 1;
  }
  if (shared_->interactive) {
    say("Veltrano console. Type :help for the methods and events, :quit to leave.");
    // The administrator prompt takes the next line typed here.
    platform::security::setTerminalPromptProvider([shared = shared_](const std::string& question) {
      std::unique_lock lock(shared->mutex);
      say(question);
      shared->questionPending = true;
      shared->changed.notify_all();
      shared->answer.reset();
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
    shared_->changed.notify_all();
  }
  shared_->changed.notify_all();
}

// This build's UI layer.
[[maybe_unused]] const bool registered = [] {
  platform::uiengine::setUILayerFactory([] { return std::make_unique<ConsoleUILayer>(); });
  return true;
}();

}  // namespace console
