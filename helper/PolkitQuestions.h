// The questions a root service asks polkit about its callers, bounded so that no user can crowd
// out another.
//
// Every question is asked for a uid (the caller's, as the bus says). At most `perUid` questions
// of one uid are out at once, and at most `total` of all uids; a question beyond them waits in
// its uid's line. When a slot frees, the uids with questions waiting take turns (round robin),
// each with its oldest question. A uid that already has `perUid + waitingPerUid` questions out or
// waiting is told it is busy: a flood of one user's callers makes only that user's callers wait
// or be turned away, never another's, and never takes more than `perUid` of the slots.
//
// `total` stays well below what the bus lets one connection keep waiting (dbus-daemon's
// max_replies_per_connection, 128 on the system bus): a question beyond that limit comes back at
// once as org.freedesktop.DBus.Error.LimitsExceeded, without polkit having seen it.
//
// A question that could not be sent, or that the bus sent back without polkit having seen it
// (LimitsExceeded, NoMemory), is sent again after `retryDelay` (then twice that, ...), up to
// `retries` times, keeping its slot. After that, and for any other failure (no reply in time, no
// authority on the bus, an answer not understood), the answer is Failed: polkit could not be
// asked. An asker must never take that for a refusal.
//
// One thread: the service's bus loop, which also runs `queue`'s tasks; the authority's answers
// come on it. `done` runs there, once, never inside ask(). The object outlives its questions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/UniqueFunction.h"
#include "platform/security/Polkit.h"

namespace helper {

class PolkitQuestions {
 public:
  struct Limits {
    size_t perUid;
    size_t waitingPerUid;
    size_t total;
    int retries;
    platform::dispatch::Duration retryDelay;
  };
  // Sends one question about `subject`, without interaction. Returns false, with the reason in
  // `why`, when it could not be sent; `answered` then never runs. Otherwise `answered` runs once,
  // later, with polkit's verdict (Failed with the error's name for a bus error).
  using Ask = std::function<bool(const platform::security::polkit::Subject& subject,
                                 std::function<void(const platform::security::polkit::Verdict&)> answered,
                                 std::string& why)>;
  using Done = platform::UniqueFunction<void(const platform::security::polkit::Verdict&)>;

  enum class Admission { Asked, Waiting, Busy };

  PolkitQuestions(Limits limits, platform::dispatch::Queue& queue, Ask ask);
  PolkitQuestions(const PolkitQuestions&) = delete;
  PolkitQuestions& operator=(const PolkitQuestions&) = delete;

  // Asks about `subject` for `uid` as soon as the bounds let it: Asked (sent now), Waiting (in
  // its uid's line) or Busy (the uid's line is full; `done` is dropped without running).
  Admission ask(uid_t uid, const platform::security::polkit::Subject& subject, Done done);
  // Whether ask() for `uid` would be taken now (not Busy).
  [[nodiscard]] bool admits(uid_t uid) const;
  // Questions out or waiting, of all uids.
  [[nodiscard]] size_t outstanding() const { return questions_.size(); }
  [[nodiscard]] size_t out() const { return out_; }

 private:
  struct Question {
    uid_t uid = 0;
    platform::security::polkit::Subject subject;
    Done done;
    int sent = 0;  // how many times it went out
  };
  struct Line {
    size_t out = 0;
    std::deque<uint64_t> waiting;
    bool inTurn = false;  // in turns_
  };

  void takeTurn(uid_t uid, Line& line);
  void pump();
  void send(uint64_t id);
  // `unsent`: the question did not leave this process.
  void answered(uint64_t id, const platform::security::polkit::Verdict& verdict, bool unsent = false);
  void finish(uint64_t id, const platform::security::polkit::Verdict& verdict);

  const Limits limits_;
  platform::dispatch::Queue& queue_;
  const Ask ask_;
  std::map<uint64_t, Question> questions_;  // out or waiting
  std::map<uid_t, Line> lines_;             // uids with questions out or waiting
  std::deque<uid_t> turns_;                 // uids with a question waiting and room to send it
  size_t out_ = 0;
  uint64_t nextId_ = 0;
};

// Whether a failed answer says that the question never reached polkit, so that asking again
// may well get an answer: the bus's LimitsExceeded or NoMemory.
bool neverReachedPolkit(const platform::security::polkit::Verdict& verdict);

}  // namespace helper
