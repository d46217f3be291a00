#include "ui/console/LineEditor.h"

#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

namespace console {

namespace {
// What the signal handlers and the exit handler need; set once, before any handler is installed.
struct termios savedTerminal {};  // the settings found at start: restored on every way out
struct termios suspendedTerminal {};
int wakeWriteFd = -1;
int terminalFd = -1;
// A prompt or question is on the screen, waiting for keys: Ctrl-C is taken there.
std::atomic<bool> promptUp{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in signal handlers");

void restoreTerminal() {
  // From the background a change of settings would stop the process: SIGTTOU is held off.
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void onFatalSignal(int signal) {
  // The shell's word about the end (Terminated, Hangup, ...) goes on a line of its own, below
  // the prompt and what was typed.
  if (promptUp.load()) {
    [[maybe_unused]] ssize_t written = ::write(terminalFd, "\r\n", 2);
  }
  restoreTerminal();
  // The handler was reset on entry: the signal's own action (end, core) follows.
  ::raise(signal);
}

void onSuspend(int) {
  int saved = errno;
  ::tcgetattr(STDIN_FILENO, &suspendedTerminal);
  restoreTerminal();
  // Stops this very thread first: a stop sent to the whole process may be taken by another
  // thread, and this one would go on to put the editing settings back before it stops.
  ::raise(SIGSTOP);
  // Continued (fg): editing settings back, and the prompt drawn again.
  ::tcsetattr(STDIN_FILENO, TCSANOW, &suspendedTerminal);
  [[maybe_unused]] ssize_t written = ::write(wakeWriteFd, "r", 1);
  errno = saved;
}

// Ctrl-C: at a prompt or question the reader takes it; at any other time it is ignored (a
// program that asks on the terminal meanwhile, such as pkttyagent, gets its own).
void onInterruptKey(int) {
  int saved = errno;
  if (promptUp.load()) {
    [[maybe_unused]] ssize_t written = ::write(wakeWriteFd, "c", 1);
  }
  errno = saved;
}

void onResize(int) {
  int saved = errno;
  [[maybe_unused]] ssize_t written = ::write(wakeWriteFd, "w", 1);
  errno = saved;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// libedit reads and shows wide characters only under a locale with a multibyte encoding.
void useUTF8Locale() {
  // Called once, before the console starts its threads.
  const char* chosen = std::setlocale(LC_CTYPE, "");  // NOLINT(concurrency-mt-unsafe)
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (chosen == nullptr || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The columns `text` takes on the terminal: wide characters (CJK, emoji) take two.
size_t displayWidth(const std::string& text) {
  size_t width = 0;
  std::mbstate_t shift{};
  for (size_t i = 0; i < text.size();) {
    wchar_t character = 0;
    // mbrtowc with a state of its own shares nothing between threads.
    size_t used = std::mbrtowc(&character, text.data() + i, text.size() - i, &shift);  // NOLINT(concurrency-mt-unsafe)
    if (used == 0 || used > text.size() - i) {  // a NUL, or not UTF-8: one column, one byte
      shift = {};
      used = 1;
      character = L'?';
    }
    int columns = ::wcwidth(character);
    width += columns < 0 ? 1 : static_cast<size_t>(columns);
    i += used;
  }
  return width;
}

size_t terminalColumns(int terminal) {
  winsize size{};
  return ::ioctl(terminal, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

constexpr const char* kClearLine = "\r\x1b[K";
}  // namespace

struct LineEditor::State {
  EditLine* editLine = nullptr;
  History* history = nullptr;
  Completer completer;
  Masker masker;
  int terminalOut = -1;  // the terminal, where standard output was
  int hostOutput = -1;   // the read end of the pipe that standard output now is
  int wake[2] = {-1, -1};
  std::string prompt;  // reader thread only

  // Reader thread only: bytes read from the terminal and not yet given to libedit.
  std::string input;
  bool interrupted = false;
  std::string keptLine;  // the half-typed line of an interrupted readLine
  std::string interruptedClear;  // what clears its prompt from the screen
  bool cancelled = false;        // Ctrl-C
  std::string cancelledLine;     // the line as it was then
  std::string heldAside;         // what was typed ahead of another program's use of the terminal

  std::mutex mutex;  // guards everything below
  bool reading = false;  // a prompt is on the screen
  bool aside = false;    // another program uses the terminal: nothing is written to it
  bool interruptRequested = false;
  std::vector<std::string> above;  // lines waiting to be printed above the prompt
  std::string hostPartial;         // the host's output after its last newline

  // Moves the host's complete output lines into `above` (mutex held).
  void collectHostOutput() {
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(hostOutput, chunk, sizeof chunk);
      if (n <= 0) break;
      hostPartial.append(chunk, static_cast<size_t>(n));
    }
    size_t newline;
    while ((newline = hostPartial.find('\n')) != std::string::npos) {
      above.push_back(hostPartial.substr(0, newline));
      hostPartial.erase(0, newline + 1);
    }
  }

  // Shows what waits in `above`: at once when no prompt is up, else through the reader (mutex held).
  void emit() {
    if (above.empty() || aside) return;
    if (reading) {
      [[maybe_unused]] ssize_t written = ::write(wake[1], "p", 1);
      return;
    }
    std::string text;
    for (const auto& line : above) text += line + "\n";
    above.clear();
    writeAll(terminalOut, text);
  }

  // Reader thread: moves to the first row of the prompt and clears from there down, however
  // many rows the prompt and the line take at the terminal's width.
  std::string clearPrompt() {
    const LineInfo* line = el_line(editLine);
    size_t rows = displayWidth(prompt + std::string(line->buffer, line->cursor)) / terminalColumns(terminalOut);
    return (rows > 0 ? "\x1b[" + std::to_string(rows) + "A" : std::string()) + "\r\x1b[J";
  }

  // On the reader thread, inside libedit: prints the waiting lines above the prompt and draws
  // the prompt and the line again below them.
  void printWaitingLines() {
    std::string text;
    {
      std::lock_guard lock(mutex);
      collectHostOutput();
      for (const auto& line : above) text += line + "\n";
      above.clear();
    }
    if (text.empty()) return;
    writeAll(terminalOut, clearPrompt() + text);
    el_set(editLine, EL_REFRESH);
  }

  static int readCharacter(EditLine* editLine, wchar_t* out) {
    State* self = nullptr;
    el_get(editLine, EL_CLIENTDATA, &self);
    for (;;) {
      if (!self->input.empty()) {
        std::mbstate_t shift{};
        wchar_t character = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): a state of its own, nothing shared
        size_t used = std::mbrtowc(&character, self->input.data(), self->input.size(), &shift);
        if (used == static_cast<size_t>(-1)) {  // not UTF-8: skipped
          self->input.erase(0, 1);
          continue;
        }
        if (used != static_cast<size_t>(-2)) {
          self->input.erase(0, used == 0 ? 1 : used);
          if (character == L'\0') continue;  // a NUL byte would end the line's text early
          *out = character;
          return 1;
        }
      }
      self->printWaitingLines();
      {
        std::lock_guard lock(self->mutex);
        if (self->interruptRequested) {
          self->interruptRequested = false;
          self->interrupted = true;
          self->interruptedClear = self->clearPrompt();
          const LineInfo* line = el_line(editLine);
          self->keptLine.assign(line->buffer, line->lastchar);
          return 0;
        }
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {self->wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[1].revents & POLLIN) {
        char signals[64];
        ssize_t n = ::read(self->wake[0], signals, sizeof signals);
        if (n > 0 && std::memchr(signals, 'c', static_cast<size_t>(n)) != nullptr) {
          // Ctrl-C: the line is given up; it stays on the screen, marked ^C, masked if need be.
          self->cancelled = true;
          self->interruptedClear = self->clearPrompt();
          const LineInfo* line = el_line(editLine);
          self->cancelledLine.assign(line->buffer, line->lastchar);
          return 0;
        }
        if (n > 0 && std::memchr(signals, 'w', static_cast<size_t>(n)) != nullptr) {
          // The window's new width, for where the line wraps. The terminal may have rewrapped
          // the line already: it is drawn again from its first row, found with the new width.
          writeAll(self->terminalOut, self->clearPrompt());
          el_resize(editLine);
        }
        if (n > 0 && (std::memchr(signals, 'r', static_cast<size_t>(n)) != nullptr ||
                      std::memchr(signals, 'w', static_cast<size_t>(n)) != nullptr)) {
          el_set(editLine, EL_REFRESH);
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[256];
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) return 0;
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return -1;
        }
        self->input.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  static char* promptText(EditLine* editLine) {
    State* self = nullptr;
    el_get(editLine, EL_CLIENTDATA, &self);
    return self->prompt.data();
  }

  static unsigned char complete(EditLine* editLine, int) {
    State* self = nullptr;
    el_get(editLine, EL_CLIENTDATA, &self);
    const LineInfo* line = el_line(editLine);
    std::string before(line->buffer, line->cursor);
    auto space = before.find_last_of(" \t");
    std::string word = space == std::string::npos ? before : before.substr(space + 1);
    auto candidates = self->completer(before);
    if (candidates.empty()) return CC_REFRESH_BEEP;
    std::string common = candidates.front();
    for (const auto& candidate : candidates) {
      size_t same = 0;
      while (same < common.size() && same < candidate.size() && common[same] == candidate[same]) ++same;
      common.resize(same);
    }
    if (common.size() > word.size()) {
      std::string rest = common.substr(word.size());
      if (candidates.size() == 1 && common.back() != '=') rest += " ";
      el_insertstr(editLine, rest.c_str());
      return CC_REFRESH;
    }
    if (candidates.size() == 1) return CC_REFRESH;
    std::string list = "\n";
    for (const auto& candidate : candidates) list += candidate + "  ";
    list += "\n";
    writeAll(self->terminalOut, list);
    return CC_REDISPLAY;
  }

  // Draws the line just entered at `prompt` again as `shown`, in place (mutex held, so that
  // nothing is printed between the entered line and its replacement).
  void replaceEnteredLine(const std::string& prompt, const std::string& entered, const std::string& shown) {
    // The entered line took as many rows as its characters fill, wide ones (CJK, emoji) two columns.
    size_t columns = terminalColumns(terminalOut);
    size_t width = displayWidth(prompt + entered);
    size_t rows = std::max<size_t>(1, (width + columns - 1) / columns);
    writeAll(terminalOut, "\x1b[" + std::to_string(rows) + "A\r\x1b[J" + prompt + shown + "\n");
  }

  // Reader thread, between lines: everything typed and not yet entered. The half-typed line of
  // an interrupted readLine, what libedit was not given yet, and what waits in the terminal: in
  // its own mode (between lines) the terminal gives out only ended lines, so its line editing is
  // off for the moment of reading, and the line being typed there comes too.
  std::string takeTypeAhead() {
    std::string taken = keptLine + input;
    keptLine.clear();
    input.clear();
    termios settings{};
    bool lineMode = ::tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ICANON) != 0;
    if (lineMode) {
      termios byCharacter = settings;
      byCharacter.c_lflag &= ~static_cast<tcflag_t>(ICANON);
      byCharacter.c_cc[VMIN] = 0;
      byCharacter.c_cc[VTIME] = 0;
      lineMode = ::tcsetattr(STDIN_FILENO, TCSANOW, &byCharacter) == 0;
    }
    for (;;) {
      pollfd fd{STDIN_FILENO, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) break;
      char chunk[256];
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) break;
      taken.append(chunk, static_cast<size_t>(n));
    }
    if (lineMode) ::tcsetattr(STDIN_FILENO, TCSANOW, &settings);
    return taken;
  }

  void relayHostOutput() {
    for (;;) {
      pollfd fd{hostOutput, POLLIN, 0};
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
      std::lock_guard lock(mutex);
      collectHostOutput();
      emit();
      if (fd.revents & POLLHUP) return;
    }
  }
};

namespace {
LineEditor::State* exitState = nullptr;

void onExit() {
  if (exitState != nullptr) {
    // What the host wrote last still reaches the terminal, unless a thread holds the output.
    std::unique_lock lock(exitState->mutex, std::try_to_lock);
    if (lock) {
      exitState->collectHostOutput();
      if (!exitState->hostPartial.empty()) exitState->above.push_back(exitState->hostPartial);
      std::string text = exitState->reading ? kClearLine : "";
      for (const auto& line : exitState->above) text += line + "\n";
      exitState->above.clear();
      exitState->reading = false;
      writeAll(exitState->terminalOut, text);
    }
  }
  restoreTerminal();
}
}  // namespace

LineEditor::LineEditor(Completer completer, Masker masker) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.completer = std::move(completer);
  s.masker = std::move(masker);
  useUTF8Locale();

  ::tcgetattr(STDIN_FILENO, &savedTerminal);
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  wakeWriteFd = s.wake[1];
  terminalFd = s.terminalOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int output[2];
  if (s.terminalOut < 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
  ::dup2(output[1], STDOUT_FILENO);
  ::close(output[1]);
  s.hostOutput = output[0];
  ::fcntl(s.hostOutput, F_SETFL, O_NONBLOCK);

  exitState = &s;
  std::atexit(onExit);
  struct sigaction fatal {};
  fatal.sa_handler = onFatalSignal;
  fatal.sa_flags = SA_RESETHAND;
  sigemptyset(&fatal.sa_mask);
  for (int signal : {SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    ::sigaction(signal, &fatal, nullptr);
  }
  struct sigaction suspend {};
  suspend.sa_handler = onSuspend;
  suspend.sa_flags = SA_RESTART;
  sigemptyset(&suspend.sa_mask);
  ::sigaction(SIGTSTP, &suspend, nullptr);
  struct sigaction interruptKey {};
  interruptKey.sa_handler = onInterruptKey;
  interruptKey.sa_flags = SA_RESTART;
  sigemptyset(&interruptKey.sa_mask);
  ::sigaction(SIGINT, &interruptKey, nullptr);
  struct sigaction resize {};
  resize.sa_handler = onResize;
  resize.sa_flags = SA_RESTART;
  sigemptyset(&resize.sa_mask);
  ::sigaction(SIGWINCH, &resize, nullptr);

  FILE* out = ::fdopen(::fcntl(s.terminalOut, F_DUPFD_CLOEXEC, 3), "w");
  s.editLine = el_init("veltrano", stdin, out, stderr);
  el_set(s.editLine, EL_CLIENTDATA, &s);
  el_set(s.editLine, EL_EDITOR, "emacs");
  el_set(s.editLine, EL_SIGNAL, 0);  // the handlers above take care of the terminal
  el_set(s.editLine, EL_PROMPT, &State::promptText);
  el_set(s.editLine, EL_GETCFN, &State::readCharacter);
  s.history = history_init();
  HistEvent event;
  history(s.history, &event, H_SETSIZE, 1000);
  el_set(s.editLine, EL_HIST, history, s.history);
  el_set(s.editLine, EL_ADDFN, "veltrano-complete", "complete a method, key or event", &State::complete);
  el_set(s.editLine, EL_BIND, "^I", "veltrano-complete", nullptr);
  // Ctrl-R: the last line of the history that starts with what is typed (libedit's incremental
  // search shows nothing but a bare "bck?" prompt of its own).
  el_set(s.editLine, EL_BIND, "^R", "ed-search-prev-history", nullptr);
  // The editor takes the terminal now. libedit gives it back in the terminal's own mode after
  // each line and takes it again at the first key it reads for the next one: keys typed while a
  // line is being handled are echoed by the terminal, and come to the next prompt.
  el_set(s.editLine, EL_PREP_TERM, 1);

  std::thread([&s] { s.relayHostOutput(); }).detach();
}

// The editor is made once and lives as long as the process (its relay thread and the exit
// handler use it); nothing to undo here.
LineEditor::~LineEditor() = default;

LineEditor::Result LineEditor::readLine(const std::string& prompt) {
  State& s = *state_;
  s.prompt = prompt;
  if (!s.keptLine.empty()) {
    s.input.insert(0, s.keptLine);
    s.keptLine.clear();
  }
  {
    std::lock_guard lock(s.mutex);
    s.reading = true;
  }
  promptUp = true;
  int count = 0;
  const char* text = el_gets(s.editLine, &count);
  std::string line = text != nullptr ? std::string(text, static_cast<size_t>(count)) : std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  promptUp = false;
  {
    std::lock_guard lock(s.mutex);
    s.reading = false;
    if (s.cancelled) {
      std::string shown = s.masker ? s.masker(s.cancelledLine) : s.cancelledLine;
      writeAll(s.terminalOut, s.interruptedClear + prompt + shown + "^C\n");
    }
    if (text != nullptr && !s.interrupted && !s.cancelled && s.masker) {
      if (std::string shown = s.masker(line); shown != line) s.replaceEnteredLine(prompt, line, shown);
    }
    s.interruptRequested = false;
    if (s.interrupted) writeAll(s.terminalOut, s.interruptedClear);
    s.collectHostOutput();
    s.emit();
  }
  if (s.cancelled) {
    s.cancelled = false;
    s.interrupted = false;
    return {Outcome::Cancelled, std::move(s.cancelledLine)};
  }
  if (s.interrupted) {
    s.interrupted = false;
    return {Outcome::Interrupted, {}};
  }
  if (text == nullptr) {
    writeAll(s.terminalOut, "\n");  // Ctrl-D: the shell's prompt starts on a line of its own
    return {Outcome::EndOfInput, {}};
  }
  return {Outcome::Line, line};
}

void LineEditor::interrupt() {
  std::lock_guard lock(state_->mutex);
  // Also when no prompt is up yet: the reader may be on its way to the next one.
  state_->interruptRequested = true;
  [[maybe_unused]] ssize_t written = ::write(state_->wake[1], "i", 1);
}

LineEditor::Result LineEditor::ask(const std::string& question, const std::string& prompt) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.interruptRequested = false;  // this question is what the interruption was for
  }
  // Everything typed so far belongs to the prompt before the question.
  std::string held = s.takeTypeAhead();
  printAbove(question);
  if (!held.empty()) printAbove("(what you typed before this question is not its answer; it follows after it)");
  Result result{Outcome::Interrupted, {}};
  while (result.outcome == Outcome::Interrupted) result = readLine(prompt);
  s.input.insert(0, held);
  return result;
}

void LineEditor::stepAside(const std::string& notice) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.interruptRequested = false;  // stepping aside is what the interruption was for
  }
  s.heldAside += s.takeTypeAhead();
  if (!s.heldAside.empty()) printAbove(notice);
  std::lock_guard lock(s.mutex);
  s.aside = true;
}

void LineEditor::stepBack(bool rowLeftOpen) {
  State& s = *state_;
  s.input.insert(0, s.heldAside);
  s.heldAside.clear();
  std::lock_guard lock(s.mutex);
  s.aside = false;
  if (rowLeftOpen) writeAll(s.terminalOut, "\n");
  s.collectHostOutput();
  s.emit();
}

void LineEditor::printAbove(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->collectHostOutput();
  state_->above.push_back(text);
  state_->emit();
}

void LineEditor::addHistory(const std::string& line) {
  HistEvent event;
  history(state_->history, &event, H_ENTER, line.c_str());
}

}  // namespace console
