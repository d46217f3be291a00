// The C interface of the tunnel core library that the helper loads from `dylib`.
#pragma once

extern "C" {
const char* veltrano_core_version(void);
void veltrano_core_init(const char* deviceApp, const char* deviceName, const char* deviceBrand,
                        const char* deviceModel, const char* deviceOsVersion);
void veltrano_core_set_token(const char* app, const char* uid, const char* token, const char* device,
                             const char* version);
void veltrano_core_set_hive(const char* ip, const char* port, const char* hive, const char* dnsProtocol,
                            const char* ipv6Enable);
void veltrano_core_set_force(const char* state);
void veltrano_core_set_rules(const char* rules);
void veltrano_core_on(const char* tlsMode);
void veltrano_core_off(void);
}

// The symbols the helper looks up, in this order.
inline constexpr const char* kCoreSymbols[] = {
    "veltrano_core_version", "veltrano_core_init",  "veltrano_core_set_token", "veltrano_core_set_hive",
    "veltrano_core_set_force", "veltrano_core_set_rules", "veltrano_core_on", "veltrano_core_off"};
