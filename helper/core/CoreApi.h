// The C interface of the tunnel core library that the helper loads from `dylib`.
//
// Every operation but the version is answered through a reply: called exactly once, on the
// calling thread before the operation returns or later on a thread of the core's, with NULL when
// the operation succeeded, or with a text that says why not, in words for the person who asked
// (valid only during the call). The caller's thread is never held up by the tunnel: an operation
// that takes time (`on` connecting, `off` taking the tunnel down) answers from the core's own
// thread once it is done.
#pragma once

#include <stddef.h>

extern "C" {
// A string exactly as the host sent it: any bytes, NUL and invalid UTF-8 included; not
// NUL-terminated.
typedef struct {
  const char* data;
  size_t size;
} veltrano_bytes;

typedef void (*veltrano_reply)(void* context, const char* failure);

const char* veltrano_core_version(void);
void veltrano_core_call_init(veltrano_bytes deviceApp, veltrano_bytes deviceName, veltrano_bytes deviceBrand,
                             veltrano_bytes deviceModel, veltrano_bytes deviceOsVersion, veltrano_reply reply,
                             void* context);
void veltrano_core_call_set_token(veltrano_bytes app, veltrano_bytes uid, veltrano_bytes token, veltrano_bytes device,
                                  veltrano_bytes version, veltrano_reply reply, void* context);
void veltrano_core_call_set_hive(veltrano_bytes ip, veltrano_bytes port, veltrano_bytes hive,
                                 veltrano_bytes dnsProtocol, veltrano_bytes ipv6Enable, veltrano_reply reply,
                                 void* context);
void veltrano_core_call_set_force(veltrano_bytes state, veltrano_reply reply, void* context);
void veltrano_core_call_set_rules(veltrano_bytes rules, veltrano_reply reply, void* context);
void veltrano_core_call_on(veltrano_bytes tlsMode, veltrano_reply reply, void* context);
void veltrano_core_call_off(veltrano_reply reply, void* context);
// Takes the tunnel down, if one is up, and returns once it is down: before the process exits or
// the library is unloaded. Replies still owed are answered first.
void veltrano_core_shutdown(void);
}

// The symbols the helper looks up, in this order.
inline constexpr const char* kCoreSymbols[] = {
    "veltrano_core_version",       "veltrano_core_call_init",      "veltrano_core_call_set_token",
    "veltrano_core_call_set_hive", "veltrano_core_call_set_force", "veltrano_core_call_set_rules",
    "veltrano_core_call_on",       "veltrano_core_call_off",       "veltrano_core_shutdown"};
