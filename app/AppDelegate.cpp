/*
 * Keeps the application running after its last window closes, shows and raises each window when
 * asked to reopen with none visible, and hands a universal link found in a user activity to the
 * shared deep-link plugin.
 */
#include "app/AppDelegate.h"

#include "platform/uiengine/plugins/Plugins.h"

using platform::appkit::Application;
using platform::uiengine::plugins::DeepLinkPlugin;

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(Application&) { return false; }

bool AppDelegate::applicationShouldHandleReopen(Application& application, bool hasVisibleWindows) {
  if (hasVisibleWindows) return true;
  for (const auto& window : application.windows()) {
    // A hidden window is made visible first, so that raising it brings it back on screen.
    if (!window->isVisible()) window->setIsVisible(true);
    window->makeKeyAndOrderFront(this);
    application.activateIgnoringOtherApps(true);
  }
  return true;
}

bool AppDelegate::applicationContinueUserActivity(Application&, const platform::appkit::UserActivity& activity,
                                                  platform::appkit::RestorationHandler) {
  auto deepLinks = DeepLinkPlugin::sharedInstance();
  if (auto link = deepLinks->universalLinkFromUserActivity(activity)) deepLinks->handleLink(link->absoluteString());
  return false;
}
