#include "platform/appkit/AppKit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/PropertyList.h"

namespace platform::appkit {
namespace {
Application* sharedApplication = nullptr;  // main queue only
}

// --- Window ---

Window::Window(Rect contentRect, uint64_t styleMask, int /*backing*/, bool /*defer*/)
    : frame_(contentRect), styleMask_(styleMask) {}

void Window::setFrame(Rect frame, bool display) {
  frame_ = frame;
  if (display) ++displays_;
}

void Window::setIsVisible(bool visible) { visible_ = visible; }

bool Window::isKeyWindow() const { return application_ != nullptr && application_->key_ == this; }

void Window::makeKeyAndOrderFront(const void* sender) {
  visible_ = true;
  lastSender_ = sender;
  if (application_ != nullptr) application_->windowBecameKey(this);
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
  content_ = std::move(controller);
  if (content_) {
    Rect size = content_->preferredContentSize();
    frame_.width = size.width;
    frame_.height = size.height;
  }
}

void Window::close() {
  visible_ = false;
  if (application_ != nullptr) {
    if (application_->key_ == this) application_->key_ = nullptr;
    application_->windowClosed();
  }
}

// --- Application ---

Application::Application() : previous_(sharedApplication) { sharedApplication = this; }

Application::~Application() {
  for (auto& window : windows_) window->application_ = nullptr;
  sharedApplication = previous_;
}

Application& Application::shared() {
  if (sharedApplication == nullptr) {
    std::fputs("fatal: no application\n", stderr);
    std::abort();
  }
  return *sharedApplication;
}

void Application::addWindow(std::shared_ptr<Window> window) {
  window->application_ = this;
  windows_.push_back(std::move(window));
}

std::shared_ptr<Window> Application::keyWindow() const {
  for (const auto& window : windows_) {
    if (window.get() == key_) return window;
  }
  return nullptr;
}

void Application::activateIgnoringOtherApps(bool /*ignoring*/) { ++activations_; }

void Application::windowBecameKey(Window* window) {
  key_ = window;
  // Ordering to the front: the window moves to the top of the screen's stacking, which this
  // stand-in keeps implicit; the list order of windows() stays fixed.
}

bool Application::reopen() {
  bool visible = std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->isVisible(); });
  return delegate_ ? delegate_->applicationShouldHandleReopen(*this, visible) : true;
}

bool Application::continueUserActivity(const UserActivity& activity) {
  return delegate_ ? delegate_->applicationContinueUserActivity(*this, activity, [](const std::vector<std::string>&) {})
                   : false;
}

void Application::windowClosed() {
  bool visible = std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->isVisible(); });
  if (visible) return;
  if (!delegate_ || delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
}

void Application::terminate() {
  if (terminated_) return;
  terminated_ = true;
  if (onTerminate_) onTerminate_();
}

// --- ClassRegistry ---

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry registry;
  return registry;
}

void ClassRegistry::registerDelegateClass(const std::string& name, DelegateFactory factory) {
  delegates_[name] = std::move(factory);
}

void ClassRegistry::registerWindowClass(const std::string& name, WindowFactory factory) {
  windows_[name] = std::move(factory);
}

std::shared_ptr<ApplicationDelegate> ClassRegistry::makeDelegate(const std::string& name) const {
  auto found = delegates_.find(name);
  return found == delegates_.end() ? nullptr : found->second();
}

std::shared_ptr<Window> ClassRegistry::makeWindow(const std::string& name, Rect frame, uint64_t style) const {
  auto found = windows_.find(name);
  return found == windows_.end() ? nullptr : found->second(frame, style, kBackingStoreBuffered, false);
}

// --- The main interface resource ---

std::optional<std::string> loadMainInterface(Application& application, const std::string& bundlePath) {
  auto info = foundation::readPropertyList(bundlePath + "/Contents/Info.plist");
  std::string nib = "MainMenu";
  if (info) {
    if (auto found = info->find("NSMainNibFile"); found != info->end()) {
      if (auto* name = std::get_if<std::string>(&found->second)) nib = *name;
    }
  }
  std::string file = bundlePath + "/Contents/Resources/" + nib + ".plist";
  auto resource = foundation::readPropertyList(file);
  if (!resource) return "cannot read the main interface resource " + file;
  auto text = [&](const char* key) -> std::string {
    auto found = resource->find(key);
    if (found == resource->end()) return {};
    auto* value = std::get_if<std::string>(&found->second);
    return value != nullptr ? *value : std::string();
  };
  Rect frame{0, 0, 480, 360};
  std::istringstream(text("WindowFrame")) >> frame.x >> frame.y >> frame.width >> frame.height;
  uint64_t style = kWindowStyleTitled | kWindowStyleClosable | kWindowStyleMiniaturizable | kWindowStyleResizable;
  if (auto found = resource->find("WindowStyleMask"); found != resource->end()) {
    if (auto* mask = std::get_if<int64_t>(&found->second)) style = static_cast<uint64_t>(*mask);
  }

  auto delegate = ClassRegistry::shared().makeDelegate(text("DelegateClass"));
  if (!delegate) return "no application delegate class named '" + text("DelegateClass") + "'";
  auto window = ClassRegistry::shared().makeWindow(text("WindowClass"), frame, style);
  if (!window) return "no window class named '" + text("WindowClass") + "'";
  application.setDelegate(std::move(delegate));
  application.addWindow(window);
  window->makeKeyAndOrderFront(nullptr);
  window->awakeFromNib();
  return std::nullopt;
}

}  // namespace platform::appkit
