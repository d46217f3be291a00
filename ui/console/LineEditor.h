// Line editing at the terminal, for the console: libedit with the console's own character
// reading, so that lines printed by other threads appear above the prompt and the prompt is
// drawn again below them with the line being typed.
//
// Only one thread reads (readLine, ask); any thread prints (printAbove). While the editor is
// alive, whatever the process writes to standard output also goes above the prompt: standard
// output is a pipe that the editor relays to the terminal.
//
// The terminal's settings are restored on every way out: normal exit, end of input, the
// terminating signals, a crash; Ctrl-Z suspends with the terminal restored and fg resumes
// editing. Ctrl-C (SIGINT) does not end the process: at a prompt or question it gives up the
// line (Cancelled); at any other time it is ignored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace console {

class LineEditor {
 public:
  // Suggestions for the word before the cursor, given the line up to the cursor.
  using Completer = std::function<std::vector<std::string>(const std::string& lineBeforeCursor)>;

  // How an entered line is to stay on the screen, e.g. with a secret masked.
  using Masker = std::function<std::string(const std::string& entered)>;

  // Takes over the terminal (standard input and output must be terminals).
  LineEditor(Completer completer, Masker masker);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Cancelled: Ctrl-C, with the line as it was (shown again, masked, with ^C).
  enum class Outcome { Line, EndOfInput, Interrupted, Cancelled };
  struct Result {
    Outcome outcome;
    std::string line;
  };
  // Reads one line at `prompt`. An entered line that the masker changes is drawn again, masked,
  // before anything else is printed. Interrupted when interrupt() was called meanwhile: the
  // half-typed line is kept and comes back at the next readLine.
  Result readLine(const std::string& prompt);
  // Makes a readLine in progress, or the next one, return Interrupted (any thread).
  void interrupt();

  // Puts a question with a prompt of its own. What was typed before the question is not its
  // answer: it is held back and read after it. The outcome is Line, EndOfInput or Cancelled.
  Result ask(const std::string& question, const std::string& prompt);

  // Another program is to use the terminal (a polkit agent asking for a password): what was
  // typed and not yet entered, a line not yet ended included, is taken from the terminal now and
  // held (with `notice` printed when there is some), and nothing is written to the terminal until
  // stepBack. stepBack gives the held keys back, to be read before anything typed later, and
  // prints what waited, on a row of its own when the program left its last row unfinished. Not
  // while a line is being read.
  void stepAside(const std::string& notice);
  void stepBack(bool rowLeftOpen);

  // A whole line of output, above the prompt when one is shown (any thread).
  void printAbove(const std::string& text);

  void addHistory(const std::string& line);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace console
