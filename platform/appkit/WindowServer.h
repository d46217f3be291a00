// What stands behind the application's windows: the window server. Headless by default (the
// windows are data, as in the tests and on a terminal); GTK when the process has a display.
//
// Main queue only, as the windows themselves. The window server is chosen once per process
// (NSApplicationMain) or per test (ScopedWindowServer), before the first window is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform::appkit {

struct Rect;

// The native container that a view's content goes into: a GtkContainer* under GTK; nullptr
// headless. Only the process's main thread (the main queue's) may touch it.
using NativeView = void*;

// A view: the content area that a view controller fills.
class ViewBackend {
 public:
  virtual ~ViewBackend() = default;
  [[nodiscard]] virtual NativeView nativeView() const = 0;
};

// What the window server tells a window about what a person or the window manager did to it.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // The close button (or the window manager's close): the window closes as close() would.
  virtual void windowShouldCloseByUser() = 0;
  // The window manager moved or resized the window.
  virtual void windowDidChangeFrame(const Rect& frame) = 0;
  // The window got the keyboard focus.
  virtual void windowDidBecomeKey() = 0;
};

// One window on the server.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setFrame(const Rect& frame, bool display) = 0;
  virtual void setVisible(bool visible) = 0;
  // Raises the window above the others and gives it the keyboard focus; `sender` is who asked.
  virtual void orderFront(const void* sender) = 0;
  // The view shown as the window's content (nullptr: none).
  virtual void setContentView(ViewBackend* view) = 0;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The installed window server, or the process's headless one.
  static WindowServer& current();

  virtual std::unique_ptr<WindowBackend> makeWindow(WindowEvents& events, const Rect& frame, uint64_t styleMask) = 0;
  virtual std::unique_ptr<ViewBackend> makeView() = 0;
  // The application comes to the front of the others.
  virtual void activateApplication() = 0;
  // The application's menu, from the main interface resource: a GMenuModel* (the server takes
  // its own reference). A server without menus ignores it.
  virtual void setMainMenu(void* /*menuModel*/) {}
};

// Installs a window server for the lifetime of this object, restoring the previous one after.
class ScopedWindowServer {
 public:
  explicit ScopedWindowServer(WindowServer& server);
  ~ScopedWindowServer();
  ScopedWindowServer(const ScopedWindowServer&) = delete;
  ScopedWindowServer& operator=(const ScopedWindowServer&) = delete;

 private:
  WindowServer* previous_;
};

}  // namespace platform::appkit
