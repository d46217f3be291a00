// The application delegate: the application keeps running without windows, a reopen request
// brings every window back, and a universal link goes to the deep-link plugin.
#pragma once

#include "platform/uiengine/Engine.h"

class AppDelegate final : public platform::uiengine::AppDelegate {
 public:
  bool applicationShouldTerminateAfterLastWindowClosed(platform::appkit::Application& application) override;
  bool applicationShouldHandleReopen(platform::appkit::Application& application, bool hasVisibleWindows) override;
  bool applicationContinueUserActivity(platform::appkit::Application& application,
                                       const platform::appkit::UserActivity& activity,
                                       platform::appkit::RestorationHandler restorationHandler) override;
};
