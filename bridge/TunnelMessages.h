// The helper messages built from the tunnel settings record, written once for the command
// handlers and the settings replay: which settings each one needs, what it sends, and the
// value that stands in for an absent optional setting.
#pragma once

#include <span>

#include "helperlink/TRVHelperProtocol.h"

class VPNPlugin;
using RecordField = OptionalString VPNPlugin::*;

struct TunnelMessage {
  // Settings without which the message is not sent.
  std::span<const RecordField> required;
  // Sends the message with `dylib` first and the record's values after it, an absent optional
  // setting replaced by its default. Call only when readyIn(plugin). Main queue only.
  void (*send)(TRVHelperProtocol& helper, const VPNPlugin& plugin, TRVHelperProtocol::EmptyReply reply);

  [[nodiscard]] bool readyIn(const VPNPlugin& plugin) const;

  static const TunnelMessage tunnelInit;
  static const TunnelMessage setToken;
  static const TunnelMessage setHive;
  // `state`, or "on" when it is absent.
  static const TunnelMessage setForce;
  // The same message, sent only when `state` is present (the "set_force_routing" command).
  static const TunnelMessage setForceRouting;
  static const TunnelMessage setRule;
  static const TunnelMessage iosOn;
  static const TunnelMessage iosOff;
};
