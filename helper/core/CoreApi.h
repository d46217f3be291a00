// The C interface of the tunnel core library that the helper loads from `dylib`.
#pragma once

#include <stddef.h>

extern "C" {
// A string exactly as the host sent it: any bytes, NUL and invalid UTF-8 included; not
// NUL-terminated.
typedef struct {
  const char* data;
  size_t size;
} veltrano_bytes;

const char* veltrano_core_version(void);
void veltrano_core_init(veltrano_bytes deviceApp, veltrano_bytes deviceName, veltrano_bytes deviceBrand,
                        veltrano_bytes deviceModel, veltrano_bytes deviceOsVersion);
void veltrano_core_set_token(veltrano_bytes app, veltrano_bytes uid, veltrano_bytes token, veltrano_bytes device,
                             veltrano_bytes version);
void veltrano_core_set_hive(veltrano_bytes ip, veltrano_bytes port, veltrano_bytes hive, veltrano_bytes dnsProtocol,
                            veltrano_bytes ipv6Enable);
void veltrano_core_set_force(veltrano_bytes state);
void veltrano_core_set_rules(veltrano_bytes rules);
void veltrano_core_on(veltrano_bytes tlsMode);
void veltrano_core_off(void);
}

// The symbols the helper looks up, in this order.
inline constexpr const char* kCoreSymbols[] = {
    "veltrano_core_version", "veltrano_core_init",  "veltrano_core_set_token", "veltrano_core_set_hive",
    "veltrano_core_set_force", "veltrano_core_set_rules", "veltrano_core_on", "veltrano_core_off"};
