// The headless window server: windows without a screen. It keeps what each window was asked to
// do, so that a test can see it (how often a window was displayed, who ordered it front, how
// often the application was activated).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/AppKit.h"
#include "platform/appkit/WindowServer.h"

namespace platform::appkit {

class HeadlessWindowServer final : public WindowServer {
 public:
  // What a window was asked to do. Shared with its backend: it stays readable after the window
  // is gone.
  struct Record {
    std::string title;
    Rect frame;
    bool visible = false;
    int displays = 0;
    const void* lastOrderFrontSender = nullptr;
    int ordersFront = 0;
    bool hasContentView = false;
  };

  std::unique_ptr<WindowBackend> makeWindow(WindowEvents& events, const Rect& frame, uint64_t styleMask) override;
  std::unique_ptr<ViewBackend> makeView() override;
  void activateApplication() override { ++activations_; }

  // The records of the windows made, in the order they were made.
  [[nodiscard]] const std::vector<std::shared_ptr<Record>>& windows() const { return windows_; }
  [[nodiscard]] int activations() const { return activations_; }

 private:
  std::vector<std::shared_ptr<Record>> windows_;
  int activations_ = 0;
};

}  // namespace platform::appkit
