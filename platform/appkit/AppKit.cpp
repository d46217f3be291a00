/*
 * Implements an AppKit-shaped application over whichever window server is current. Each Window
 * keeps its own title, frame and visibility and passes every change on to its backend, while the
 * backend reports user events back through the WindowEvents overrides. Application owns its
 * windows in the order they were added and tracks the key window by raw pointer. It terminates
 * once no window is visible. Application and ScopedWindowServer each save the previous global and
 * restore it when destroyed, so they must end in reverse order of creation.
 */
#include "platform/appkit/AppKit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/appkit/Headless.h"
#include "platform/dispatch/Queue.h"

namespace platform::appkit {
namespace {
Application* sharedApplication = nullptr;  // main queue only
}

// --- WindowServer ---

namespace {
WindowServer* installedServer = nullptr;  // main queue only
}

// With no ScopedWindowServer alive, every caller gets the same headless server, made on first use.
WindowServer& WindowServer::current() {
  static HeadlessWindowServer headless;
  return installedServer != nullptr ? *installedServer : headless;
}

ScopedWindowServer::ScopedWindowServer(WindowServer& server) : previous_(installedServer) { installedServer = &server; }

ScopedWindowServer::~ScopedWindowServer() { installedServer = previous_; }

// --- ViewController ---

ViewController::ViewController() : view_(WindowServer::current().makeView()) {}

ViewController::~ViewController() = default;

// --- Window ---

Window::Window(Rect contentRect, uint64_t styleMask, int /*backing*/, bool /*defer*/)
    : frame_(contentRect), styleMask_(styleMask), backend_(WindowServer::current().makeWindow(*this, contentRect, styleMask)) {}

Window::~Window() {
  // The backend goes first: it may still hold the content's view.
  backend_.reset();
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  backend_->setTitle(title_);
}

void Window::setFrame(Rect frame, bool display) {
  frame_ = frame;
  backend_->setFrame(frame_, display);
}

void Window::setIsVisible(bool visible) {
  visible_ = visible;
  backend_->setVisible(visible);
}

void Window::windowDidBecomeKey() {
  if (application_ != nullptr && visible_) application_->windowBecameKey(this);
}

// A window never added to an application, or detached by its destructor, is never key.
bool Window::isKeyWindow() const { return application_ != nullptr && application_->key_ == this; }

// Unlike windowDidBecomeKey, this makes the window key without checking visibility; it marks
// itself visible first.
void Window::makeKeyAndOrderFront(const void* sender) {
  visible_ = true;
  backend_->orderFront(sender);
  if (application_ != nullptr) application_->windowBecameKey(this);
}

// A null controller clears the content view and keeps the frame. A controller resizes only width
// and height: {10,20,100,100} becomes {10,20,480,360} with the default preferred size.
void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
  content_ = std::move(controller);
  backend_->setContentView(content_ ? &content_->view() : nullptr);
  if (content_) {
    Rect size = content_->preferredContentSize();
    frame_.width = size.width;
    frame_.height = size.height;
    backend_->setFrame(frame_, false);
  }
}

// Drops key status first; windowClosed may then terminate when no window is visible and the
// delegate, if any, agrees.
void Window::close() {
  visible_ = false;
  backend_->setVisible(false);
  if (application_ != nullptr) {
    if (application_->key_ == this) application_->key_ = nullptr;
    application_->windowClosed();
  }
}

// --- Application ---

Application::Application() : previous_(sharedApplication) { sharedApplication = this; }

// Detaches every window so none calls back into this application after it is gone.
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

// Scans windows_ for the owning pointer; a key window missing from the list yields null.
std::shared_ptr<Window> Application::keyWindow() const {
  for (const auto& window : windows_) {
    if (window.get() == key_) return window;
  }
  return nullptr;
}

void Application::activateIgnoringOtherApps(bool /*ignoring*/) { WindowServer::current().activateApplication(); }

void Application::windowBecameKey(Window* window) {
  key_ = window;
  // Ordering to the front: the window moves to the top of the screen's stacking, which this
  // stand-in keeps implicit; the list order of windows() stays fixed.
}

// Without a delegate a reopen is always handled.
bool Application::reopen() {
  bool visible = std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->isVisible(); });
  return delegate_ ? delegate_->applicationShouldHandleReopen(*this, visible) : true;
}

// The delegate gets a restoration handler that discards what it is given.
bool Application::continueUserActivity(const UserActivity& activity) {
  return delegate_ ? delegate_->applicationContinueUserActivity(*this, activity, [](const std::vector<std::string>&) {})
                   : false;
}

void Application::windowClosed() {
  bool visible = std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->isVisible(); });
  if (visible) return;
  if (!delegate_ || delegate_->applicationShouldTerminateAfterLastWindowClosed(*this)) terminate();
}

// Runs the termination handler at most once, however many windows close.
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

// Registering a name again replaces its earlier factory.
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

// Unknown names yield null; known ones get buffered backing and no defer.
std::shared_ptr<Window> ClassRegistry::makeWindow(const std::string& name, Rect frame, uint64_t style) const {
  auto found = windows_.find(name);
  return found == windows_.end() ? nullptr : found->second(frame, style, kBackingStoreBuffered, false);
}

}  // namespace platform::appkit
