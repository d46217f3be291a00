// The process entry: hands control to the application's main loop.
#include "app/AppDelegate.h"
#include "app/MainWindow.h"
#include "platform/appkit/AppKit.h"

int main(int argc, char** argv) {
  // What the main interface resource names by class.
  auto& classes = platform::appkit::ClassRegistry::shared();
  classes.registerDelegateClass("AppDelegate", [] { return std::make_shared<AppDelegate>(); });
  classes.registerWindowClass("MainWindow", [](platform::appkit::Rect frame, uint64_t style, int backing, bool defer) {
    return std::make_shared<MainWindow>(frame, style, backing, defer);
  });
  return platform::appkit::NSApplicationMain(argc, argv);
}
