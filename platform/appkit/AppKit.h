// The application and its windows, shaped like AppKit.
//
// Main queue only: the application, its delegate and its windows live on the main queue, and
// every event below is delivered there. The run loop is the main queue on the process's main
// thread (see NSApplicationMain).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/WindowServer.h"

namespace platform::appkit {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// NSWindowStyleMask bits.
inline constexpr uint64_t kWindowStyleTitled = 1 << 0;
inline constexpr uint64_t kWindowStyleClosable = 1 << 1;
inline constexpr uint64_t kWindowStyleMiniaturizable = 1 << 2;
inline constexpr uint64_t kWindowStyleResizable = 1 << 3;
inline constexpr int kBackingStoreBuffered = 2;

class ViewController {
 public:
  // Makes the controller's view on the current window server.
  ViewController();
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The size the view asks for when it becomes a window's content.
  [[nodiscard]] virtual Rect preferredContentSize() const { return {0, 0, 480, 360}; }
  // The view: the window's content area once the controller is a window's content.
  [[nodiscard]] ViewBackend& view() const { return *view_; }

 private:
  std::unique_ptr<ViewBackend> view_;
};

class Application;

// A window, on the current window server (WindowServer.h): the window keeps its state here and
// the server shows it (or, headless, keeps what it was asked to do).
class Window : public std::enable_shared_from_this<Window>, private WindowEvents {
 public:
  // initWithContentRect:styleMask:backing:defer:
  Window(Rect contentRect, uint64_t styleMask, int backing, bool defer);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Called once after the window was loaded from the main interface resource.
  virtual void awakeFromNib() {}

  [[nodiscard]] const std::string& title() const { return title_; }
  void setTitle(std::string title);
  [[nodiscard]] Rect frame() const { return frame_; }
  // setFrame:display:
  void setFrame(Rect frame, bool display);
  [[nodiscard]] uint64_t styleMask() const { return styleMask_; }
  [[nodiscard]] bool isVisible() const { return visible_; }
  void setIsVisible(bool visible);
  [[nodiscard]] bool isKeyWindow() const;
  // makeKeyAndOrderFront: shows the window, makes it key and puts it in front of the others.
  void makeKeyAndOrderFront(const void* sender);
  // The content; installing one sizes the window to the controller's preferred size.
  [[nodiscard]] const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  void setContentViewController(std::shared_ptr<ViewController> controller);
  // Closes (hides) the window, as its close button would.
  void close();

 private:
  friend class Application;
  void windowShouldCloseByUser() override { close(); }
  void windowDidChangeFrame(const Rect& frame) override { frame_ = frame; }
  void windowDidBecomeKey() override;

  std::string title_;
  Rect frame_;
  uint64_t styleMask_;
  bool visible_ = false;
  std::shared_ptr<ViewController> content_;
  Application* application_ = nullptr;
  std::unique_ptr<WindowBackend> backend_;  // last: made once the state above is
};

// A user activity as the system delivers a universal link.
struct UserActivity {
  std::string activityType = "NSUserActivityTypeBrowsingWeb";
  std::optional<std::string> webpageURL;
};
using RestorationHandler = std::function<void(const std::vector<std::string>&)>;

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching(Application&) {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application&) { return true; }
  virtual bool applicationShouldHandleReopen(Application&, bool /*hasVisibleWindows*/) { return true; }
  // The handler is the delegate's to keep and call later, so it comes by value.
  virtual bool applicationContinueUserActivity(Application&, const UserActivity&,
                                               RestorationHandler) {  // NOLINT(performance-unnecessary-value-param)
    return false;
  }
};

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The application of this process (the one most recently made and still alive).
  static Application& shared();

  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate) { delegate_ = std::move(delegate); }
  [[nodiscard]] const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }

  // Windows in a fixed order: the order they were added.
  void addWindow(std::shared_ptr<Window> window);
  [[nodiscard]] const std::vector<std::shared_ptr<Window>>& windows() const { return windows_; }
  [[nodiscard]] std::shared_ptr<Window> keyWindow() const;

  // Brings the application in front of the others (on the window server).
  void activateIgnoringOtherApps(bool ignoring);

  // Events a person or the system causes.
  bool reopen();                                           // a click on the Dock icon
  bool continueUserActivity(const UserActivity& activity); // a universal link
  // Ends the run loop (NSApplicationMain then returns).
  void terminate();
  [[nodiscard]] bool isTerminated() const { return terminated_; }
  void setTerminationHandler(std::function<void()> handler) { onTerminate_ = std::move(handler); }

 private:
  friend class Window;
  void windowBecameKey(Window* window);
  void windowClosed();

  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<std::shared_ptr<Window>> windows_;
  Window* key_ = nullptr;
  bool terminated_ = false;
  std::function<void()> onTerminate_;
  Application* previous_;
};

// What the main interface resource can make, by class name.
class ClassRegistry {
 public:
  using DelegateFactory = std::function<std::shared_ptr<ApplicationDelegate>()>;
  using WindowFactory = std::function<std::shared_ptr<Window>(Rect, uint64_t, int, bool)>;
  static ClassRegistry& shared();
  void registerDelegateClass(const std::string& name, DelegateFactory factory);
  void registerWindowClass(const std::string& name, WindowFactory factory);
  [[nodiscard]] std::shared_ptr<ApplicationDelegate> makeDelegate(const std::string& name) const;
  [[nodiscard]] std::shared_ptr<Window> makeWindow(const std::string& name, Rect frame, uint64_t style) const;

 private:
  std::map<std::string, DelegateFactory> delegates_;
  std::map<std::string, WindowFactory> windows_;
};

// Loads the main interface resource into `application`: Contents/Resources/<NSMainNibFile>.ui,
// a GtkBuilder file. Its object "delegate" (class AppKitObject) names the delegate's class
// (class-name); its object "main-window" (class AppKitWindow) names the main window's class
// (class-name), its title, frame ("x y width height") and style mask; its menu "main-menu" is
// the application's menu, handed to the window server. The classes come from the ClassRegistry.
// Makes the delegate and the window, shows the window and calls its awakeFromNib. Reading the
// file needs no display. Returns an error text, or nothing on success.
std::optional<std::string> loadMainInterface(Application& application, const std::string& bundlePath);

// Makes the process non-dumpable and immune to a closed standard output (SIGPIPE ignored), boots
// the machine from the environment, loads the main interface and runs the main queue on the
// calling thread until the application terminates. Returns 0, or 1 when start-up failed.
int NSApplicationMain(int argc, char** argv);

}  // namespace platform::appkit
