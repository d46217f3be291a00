/*
 * Window backends that only record what they were asked: each window writes into a Record shared
 * with the server's list, so a test reads counts, frame, title and visibility even after the
 * window is gone. Views carry no native container.
 */
#include "platform/appkit/Headless.h"

namespace platform::appkit {
namespace {
class HeadlessWindow final : public WindowBackend {
 public:
  explicit HeadlessWindow(std::shared_ptr<HeadlessWindowServer::Record> record) : record_(std::move(record)) {}
  void setTitle(const std::string& title) override { record_->title = title; }
  void setFrame(const Rect& frame, bool display) override {
    record_->frame = frame;
    // Counts only the frame changes that asked to be displayed.
    if (display) ++record_->displays;
  }
  void setVisible(bool visible) override { record_->visible = visible; }
  void orderFront(const void* sender) override {
    record_->visible = true;
    record_->lastOrderFrontSender = sender;
    ++record_->ordersFront;
  }
  // Records only whether a view was set, not which one.
  void setContentView(ViewBackend* view) override { record_->hasContentView = view != nullptr; }

 private:
  std::shared_ptr<HeadlessWindowServer::Record> record_;
};

class HeadlessView final : public ViewBackend {
 public:
  [[nodiscard]] NativeView nativeView() const override { return nullptr; }
};
}  // namespace

// The events and the style mask are ignored; only the first frame is recorded.
std::unique_ptr<WindowBackend> HeadlessWindowServer::makeWindow(WindowEvents&, const Rect& frame, uint64_t) {
  auto record = std::make_shared<Record>();
  record->frame = frame;
  windows_.push_back(record);
  return std::make_unique<HeadlessWindow>(std::move(record));
}

std::unique_ptr<ViewBackend> HeadlessWindowServer::makeView() { return std::make_unique<HeadlessView>(); }

}  // namespace platform::appkit
