#include "helper/PolkitQuestions.h"

#include <cstring>
#include <utility>

namespace helper {
namespace polkit = platform::security::polkit;

bool neverReachedPolkit(const polkit::Verdict& verdict) {
  return verdict.answer == polkit::Answer::Failed &&
         (verdict.errorName == "org.freedesktop.DBus.Error.LimitsExceeded" ||
          verdict.errorName == "org.freedesktop.DBus.Error.NoMemory");
}

PolkitQuestions::PolkitQuestions(Limits limits, platform::dispatch::Queue& queue, Ask ask)
    : limits_(limits), queue_(queue), ask_(std::move(ask)) {}

bool PolkitQuestions::admits(uid_t uid) const {
  auto line = lines_.find(uid);
  if (line == lines_.end()) return true;
  return line->second.out + line->second.waiting.size() < limits_.perUid + limits_.waitingPerUid;
}

PolkitQuestions::Admission PolkitQuestions::ask(uid_t uid, const polkit::Subject& subject, Done done) {
  if (!admits(uid)) return Admission::Busy;
  const uint64_t id = ++nextId_;
  Question& question = questions_[id];
  question.uid = uid;
  question.subject = subject;
  question.done = std::move(done);
  Line& line = lines_[uid];
  line.waiting.push_back(id);
  takeTurn(uid, line);
  pump();
  auto still = questions_.find(id);
  return still != questions_.end() && still->second.sent == 0 ? Admission::Waiting : Admission::Asked;
}

// A uid is in turn only with a question waiting and room for it under its bound: a uid at its
// bound comes back in turn, behind the others, when one of its questions ends.
void PolkitQuestions::takeTurn(uid_t uid, Line& line) {
  if (line.inTurn || line.waiting.empty() || line.out >= limits_.perUid) return;
  line.inTurn = true;
  turns_.push_back(uid);
}

void PolkitQuestions::pump() {
  while (out_ < limits_.total && !turns_.empty()) {
    const uid_t uid = turns_.front();
    turns_.pop_front();
    Line& line = lines_.at(uid);
    line.inTurn = false;
    if (line.waiting.empty()) continue;
    const uint64_t id = line.waiting.front();
    line.waiting.pop_front();
    ++line.out;
    ++out_;
    takeTurn(uid, line);  // behind every other uid waiting
    send(id);
  }
}

void PolkitQuestions::send(uint64_t id) {
  Question& question = questions_.at(id);
  ++question.sent;
  std::string why;
  const bool sent = ask_(
      question.subject, [this, id](const polkit::Verdict& verdict) { answered(id, verdict); }, why);
  if (!sent) {
    // Not answered from inside the call that asked: the asker may be in the middle of its own work.
    polkit::Verdict verdict{polkit::Answer::Failed, false, "the question could not be sent: " + why, {}};
    queue_.async([this, id, verdict] { answered(id, verdict, true); });
  }
}

void PolkitQuestions::answered(uint64_t id, const polkit::Verdict& verdict, bool unsent) {
  auto found = questions_.find(id);
  if (found == questions_.end()) return;
  Question& question = found->second;
  if ((unsent || neverReachedPolkit(verdict)) && question.sent <= limits_.retries) {
    // Its slot is kept meanwhile: a uid whose questions bounce does not get more of them out.
    queue_.asyncAfter(queue_.now() + limits_.retryDelay * question.sent, [this, id] { send(id); });
    return;
  }
  finish(id, verdict);
}

void PolkitQuestions::finish(uint64_t id, const polkit::Verdict& verdict) {
  auto found = questions_.find(id);
  Done done = std::move(found->second.done);
  const uid_t uid = found->second.uid;
  questions_.erase(found);
  Line& line = lines_.at(uid);
  --line.out;
  --out_;
  if (line.out == 0 && line.waiting.empty()) {
    if (line.inTurn) std::erase(turns_, uid);
    lines_.erase(uid);
  } else {
    takeTurn(uid, line);
  }
  pump();
  if (done) done(verdict);
}

}  // namespace helper
