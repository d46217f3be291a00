// The main window: hosts the UI layer, registers the UI-engine plugins, and opens the VPN channel
// with its one VPNPlugin.
#pragma once

#include "platform/appkit/AppKit.h"

class MainWindow final : public platform::appkit::Window {
 public:
  // initWithContentRect:styleMask:backing:defer:
  MainWindow(platform::appkit::Rect contentRect, uint64_t styleMask, int backing, bool defer)
      : Window(contentRect, styleMask, backing, defer) {}

  void awakeFromNib() override;
};
