// The UI layer of this build: a console in which a person types method calls and events and
// sees the answers. It stands where the real UI layer runs inside the engine.
//
//   set_hive ip=10.0.0.1 port=443 hive=eu-1     a call on the VPN channel; answers print when
//                                               they come, with the time they took
//   :help                                       everything else
//
// On a terminal it edits lines (LineEditor: history, completion, answers above the prompt);
// otherwise it reads lines from standard input and echoes them, so that a session can be
// scripted. A scripted session that did not go as written ends with a status of its own, the
// highest that applies: 1 an error answer, 2 a line rejected or not taken as typed, 3 calls left
// unanswered; a closing line on standard error says why. Ctrl-C cancels the administrator
// question or the line being typed, and quits at an empty prompt. The syntax is in
// ConsoleSyntax.h.
#pragma once

#include <memory>
#include <string>

#include "platform/uiengine/Engine.h"
#include "platform/uiengine/Value.h"

namespace console {

class ConsoleUILayer final : public platform::uiengine::UILayer {
 public:
  ConsoleUILayer();
  ~ConsoleUILayer() override;
  void start(platform::uiengine::UILayerHost& host) override;
  void receive(const std::string& channel, const platform::uiengine::Bytes& message,
               platform::uiengine::BinaryReply reply) override;
  void stop() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace console
