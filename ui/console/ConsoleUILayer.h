// The UI layer of this build: a console in which a person types method calls and events and
// sees the answers. It stands where the real UI layer runs inside the engine.
//
//   set_hive ip=10.0.0.1 port=443 hive=eu-1     a call on the VPN channel; answers print when
//                                               they come, with the time they took
//   :help                                       everything else
//
// On a terminal it edits lines (LineEditor: history, completion, answers above the prompt);
// otherwise it reads lines from standard input and echoes them, so that a session can be
// scripted. A scripted session ends with exit status 1 when any call was answered with an
// error. The syntax is in ConsoleSyntax.h.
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
