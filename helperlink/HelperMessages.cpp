/*
 * Maps each helper operation between its C++ method and a wire message, driven by the method
 * pointers listed in kHelperOperations. OperationShape reads from a method's type how many strings
 * it takes and whether its last parameter is a reply block. On the sending side,
 * HelperProxy::forward packs the strings into an xpc::Message and wraps the block, so the reply's
 * wire values are decoded by the block's own parameter types. On the serving side,
 * serveHelperMessage finds the operation by member name and string count, calls it, and encodes
 * the block's values back through the reply sink.
 */
#include "helperlink/HelperMessages.h"

#include <type_traits>
#include <utility>

namespace xpc = platform::xpc;

namespace {

// What the type of an operation's method says: how many strings it takes, and its reply block.
template <typename Method>
struct OperationShape;

// The last parameter counts as a reply block when, after decay, it is not std::string. For
// example, setForce(dylib, state, reply) gives kCount 3, kHasReply true and kStrings 2. The
// ternary keeps the tuple index well-formed when kCount is 0.
template <typename... Parameters>
struct OperationShape<void (TRVHelperProtocol::*)(Parameters...)> {
  using All = std::tuple<std::decay_t<Parameters>...>;
  static constexpr size_t kCount = sizeof...(Parameters);
  static constexpr bool kHasReply =
      kCount > 0 && !std::is_same_v<std::tuple_element_t<kCount == 0 ? 0 : kCount - 1, All>, std::string>;
  static constexpr size_t kStrings = kHasReply ? kCount - 1 : kCount;
};
// Methods with no parameters, such as exitHelper, take this full specialization and have neither
// strings nor a reply.
template <>
struct OperationShape<void (TRVHelperProtocol::*)()> {
  static constexpr bool kHasReply = false;
  static constexpr size_t kStrings = 0;
};

template <auto Method>
using ShapeOf = OperationShape<decltype(Method)>;

// The values of a reply block, as a tuple type.
template <typename Block>
struct ReplyValues;
template <typename... Values>
struct ReplyValues<platform::UniqueFunction<void(Values...)>> {
  using Tuple = std::tuple<Values...>;
};

// The reply block is the method's last parameter type, so this alias is well-formed only for
// shapes with kHasReply.
template <auto Method>
using ReplyBlockOf = std::tuple_element_t<ShapeOf<Method>::kCount - 1, typename ShapeOf<Method>::All>;

// An absent string goes on the wire as monostate, which fromWire reads back as nullopt.
xpc::WireValue toWire(const OptionalString& text) {
  if (text) return *text;
  return std::monostate{};
}
xpc::WireValue toWire(bool flag) { return flag; }

// A reply value of type T at `index`; a missing or mistyped value reads as null or false.
template <typename T>
T fromWire(const xpc::Reply& reply, size_t index);
// These readers return nullopt or false instead of failing when the reply has fewer values or
// another type, so deliver still calls the block with a full set of arguments.
template <>
OptionalString fromWire<OptionalString>(const xpc::Reply& reply, size_t index) {
  if (index < reply.size()) {
    if (auto* text = std::get_if<std::string>(&reply[index])) return *text;
  }
  return std::nullopt;
}
template <>
bool fromWire<bool>(const xpc::Reply& reply, size_t index) {
  if (index < reply.size()) {
    if (auto* flag = std::get_if<bool>(&reply[index])) return *flag;
  }
  return false;
}

// Calls `block` with the reply's values decoded by the block's own parameter types.
template <typename Block, size_t... I>
void deliver(Block& block, const xpc::Reply& reply, std::index_sequence<I...>) {
  using Values = typename ReplyValues<Block>::Tuple;
  block(fromWire<std::tuple_element_t<I, Values>>(reply, I)...);
}

// A reply block of type Block that encodes its values into the one shared reply sink.
template <typename Block>
Block encodingBlock(const std::shared_ptr<xpc::ReplySink>& sink) {
  // Values are encoded in the block's parameter order; if the sink holds no callable, the reply is
  // dropped.
  return [sink](auto... values) {
    if (*sink) (*sink)(xpc::Reply{toWire(values)...});
  };
}

// Calls operation `Method` on `helper` with the message's strings and, if it has one, a reply
// block answering through `sink`.
template <auto Method, size_t... I>
void invoke(TRVHelperProtocol& helper, const std::vector<std::string>& arguments, xpc::ReplySink& reply,
            std::index_sequence<I...>) {
  if constexpr (ShapeOf<Method>::kHasReply) {
    // The sink is moved out of the caller's reference into shared ownership, so the block owns it
    // beyond this call.
    auto sink = std::make_shared<xpc::ReplySink>(std::move(reply));
    (helper.*Method)(arguments[I]..., encodingBlock<ReplyBlockOf<Method>>(std::move(sink)));
  } else {
    (helper.*Method)(arguments[I]...);
  }
}

template <auto Method>
bool serveIfNamed(const HelperOperation<Method>& operation, TRVHelperProtocol& helper, const xpc::Message& message,
                  xpc::ReplySink& reply) {
  // Both the member name and the exact string count must match; otherwise the next operation is
  // tried.
  if (message.member != operation.member) return false;
  if (message.arguments.size() != ShapeOf<Method>::kStrings) return false;
  invoke<Method>(helper, message.arguments, reply, std::make_index_sequence<ShapeOf<Method>::kStrings>{});
  return true;
}

// Each method pointer gives its own HelperOperation type, so std::get by type finds that
// operation's entry.
template <auto Method>
const HelperOperation<Method>& operationOf() {
  return std::get<HelperOperation<Method>>(kHelperOperations);
}

}  // namespace

const xpc::ProtocolDescriptor& TRVHelperProtocol::descriptor() {
  // Built once, in the order of kHelperOperations, from each operation's member name.
  static const xpc::ProtocolDescriptor protocol = [] {
    xpc::ProtocolDescriptor described{"TRVHelperProtocol", {}};
    std::apply([&](const auto&... operation) { (described.members.emplace_back(operation.member), ...); },
               kHelperOperations);
    return described;
  }();
  return protocol;
}

template <auto Method, typename... Parameters>
void HelperProxy::forward(Parameters&&... parameters) {
  // Rejects at compile time any arguments the method itself would not accept.
  static_assert(std::is_invocable_v<decltype(Method), TRVHelperProtocol&, Parameters...>,
                "forwarded as the operation's method takes them");
  auto all = std::forward_as_tuple(std::forward<Parameters>(parameters)...);
  constexpr size_t kStrings = ShapeOf<Method>::kStrings;
  std::vector<std::string> arguments;
  arguments.reserve(kStrings);
  // Copies the first kStrings arguments, all strings, into the message; the reply block, when
  // there is one, sits at index kStrings.
  [&]<size_t... I>(std::index_sequence<I...>) { (arguments.emplace_back(std::get<I>(all)), ...); }
  (std::make_index_sequence<kStrings>{});
  const auto& operation = operationOf<Method>();
  // Each message carries its operation's own reply limit.
  xpc::Message message{operation.member, std::move(arguments), operation.replyLimit};
  if constexpr (ShapeOf<Method>::kHasReply) {
    using Block = ReplyBlockOf<Method>;
    // The block is converted to its declared type and moved into the reply handler. When the reply
    // arrives, its values are decoded by that type, and an empty block is skipped.
    remote_->send(std::move(message), [block = Block(std::move(std::get<kStrings>(all)))](xpc::Reply values) mutable {
      if (block) deliver(block, values, std::make_index_sequence<std::tuple_size_v<typename ReplyValues<Block>::Tuple>>{});
    });
  } else {
    // Operations without a reply send no handler.
    remote_->send(std::move(message), nullptr);
  }
}

// Each operation forwards its arguments, as its method takes them, to the message it stands for.
void HelperProxy::exitHelper() { forward<&TRVHelperProtocol::exitHelper>(); }
void HelperProxy::getVersionWithCompletion(VersionReply reply) {
  forward<&TRVHelperProtocol::getVersionWithCompletion>(std::move(reply));
}
void HelperProxy::access(const std::string& dylib, AccessReply reply) {
  forward<&TRVHelperProtocol::access>(dylib, std::move(reply));
}
void HelperProxy::tunnelInit(const std::string& dylib, const std::string& deviceApp, const std::string& deviceName,
                             const std::string& deviceBrand, const std::string& deviceModel,
                             const std::string& deviceOsVersion, EmptyReply reply) {
  forward<&TRVHelperProtocol::tunnelInit>(dylib, deviceApp, deviceName, deviceBrand, deviceModel, deviceOsVersion,
                                          std::move(reply));
}
void HelperProxy::getTunnelVersion(const std::string& dylib, TunnelVersionReply reply) {
  forward<&TRVHelperProtocol::getTunnelVersion>(dylib, std::move(reply));
}
void HelperProxy::iosOn(const std::string& dylib, const std::string& tlsMode, EmptyReply reply) {
  forward<&TRVHelperProtocol::iosOn>(dylib, tlsMode, std::move(reply));
}
void HelperProxy::iosOff(const std::string& dylib, EmptyReply reply) {
  forward<&TRVHelperProtocol::iosOff>(dylib, std::move(reply));
}
void HelperProxy::setHive(const std::string& dylib, const std::string& ip, const std::string& port,
                          const std::string& hive, const std::string& dnsProtocol, const std::string& ipv6Enable,
                          EmptyReply reply) {
  forward<&TRVHelperProtocol::setHive>(dylib, ip, port, hive, dnsProtocol, ipv6Enable, std::move(reply));
}
void HelperProxy::setToken(const std::string& dylib, const std::string& app, const std::string& uid,
                           const std::string& token, const std::string& device, const std::string& version,
                           EmptyReply reply) {
  forward<&TRVHelperProtocol::setToken>(dylib, app, uid, token, device, version, std::move(reply));
}
void HelperProxy::setForce(const std::string& dylib, const std::string& state, EmptyReply reply) {
  forward<&TRVHelperProtocol::setForce>(dylib, state, std::move(reply));
}
void HelperProxy::setRule(const std::string& dylib, const std::string& rules, EmptyReply reply) {
  forward<&TRVHelperProtocol::setRule>(dylib, rules, std::move(reply));
}

// Tries each operation in turn, and the fold stops at the first one that serves the message. False
// means no operation has this name with this many strings.
bool serveHelperMessage(TRVHelperProtocol& helper, const xpc::Message& message, xpc::ReplySink& reply) {
  return std::apply(
      [&](const auto&... operation) { return (serveIfNamed(operation, helper, message, reply) || ...); },
      kHelperOperations);
}
