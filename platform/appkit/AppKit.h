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
  virtual ~ViewController() = default;
  // The size the view asks for when it becomes a window's content.
  [[nodiscard]] virtual Rect preferredContentSize() const { return {0, 0, 480, 360}; }
};

class Application;

class Window : public std::enable_shared_from_this<Window> {
 public:
  // initWithContentRect:styleMask:backing:defer:
  Window(Rect contentRect, uint64_t styleMask, int backing, bool defer);
  virtual ~Window() = default;

  // Called once after the window was loaded from the main interface resource.
  virtual void awakeFromNib() {}

  [[nodiscard]] Rect frame() const { return frame_; }
  // setFrame:display:
  void setFrame(Rect frame, bool display);
  [[nodiscard]] int displayCount() const { return displays_; }
  [[nodiscard]] uint64_t styleMask() const { return styleMask_; }
  [[nodiscard]] bool isVisible() const { return visible_; }
  void setIsVisible(bool visible);
  [[nodiscard]] bool isKeyWindow() const;
  // makeKeyAndOrderFront: shows the window, makes it key and puts it in front of the others.
  void makeKeyAndOrderFront(const void* sender);
  [[nodiscard]] const void* lastOrderFrontSender() const { return lastSender_; }
  // The content; installing one sizes the window to the controller's preferred size.
  [[nodiscard]] const std::shared_ptr<ViewController>& contentViewController() const { return content_; }
  void setContentViewController(std::shared_ptr<ViewController> controller);
  // Closes (hides) the window, as its close button would.
  void close();

 private:
  friend class Application;
  Rect frame_;
  uint64_t styleMask_;
  bool visible_ = false;
  int displays_ = 0;
  const void* lastSender_ = nullptr;
  std::shared_ptr<ViewController> content_;
  Application* application_ = nullptr;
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

  void activateIgnoringOtherApps(bool ignoring);
  [[nodiscard]] int activations() const { return activations_; }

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
  int activations_ = 0;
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

// Loads the main interface resource into `application`: Contents/Resources/<NSMainNibFile>.plist
// names the delegate's class (DelegateClass), the main window's class (WindowClass), its frame
// (WindowFrame: "x y width height") and style mask (WindowStyleMask). Makes both, shows the
// window and calls its awakeFromNib. Returns an error text, or nothing on success.
std::optional<std::string> loadMainInterface(Application& application, const std::string& bundlePath);

// Makes the process non-dumpable and immune to a closed standard output (SIGPIPE ignored), boots
// the machine from the environment, loads the main interface and runs the main queue on the
// calling thread until the application terminates. Returns 0, or 1 when start-up failed.
int NSApplicationMain(int argc, char** argv);

}  // namespace platform::appkit
