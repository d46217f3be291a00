// The window server of a process with a display: GTK 3 on the process's main thread. Windows
// are GtkApplicationWindows of the GtkApplication, with the application's menu as their menu
// bar; a view is a GtkBox, the native container a UI layer fills.
//
// Main thread only (the main queue runs there, on GLib's main loop).
#pragma once

#include <functional>

#include "platform/appkit/WindowServer.h"

namespace platform::appkit {

class GtkWindowServer final : public WindowServer {
 public:
  // `application` is a GtkApplication* whose startup has run (GTK is initialised).
  explicit GtkWindowServer(void* application);
  ~GtkWindowServer() override;
  GtkWindowServer(const GtkWindowServer&) = delete;
  GtkWindowServer& operator=(const GtkWindowServer&) = delete;

  std::unique_ptr<WindowBackend> makeWindow(WindowEvents& events, const Rect& frame, uint64_t styleMask) override;
  std::unique_ptr<ViewBackend> makeView() override;
  void activateApplication() override;
  void setMainMenu(void* menuModel) override;

  // What the menu's Quit (app.quit) does.
  void setQuitHandler(std::function<void()> handler) { quit_ = std::move(handler); }

 private:
  void* application_;
  std::function<void()> quit_;
};

}  // namespace platform::appkit
