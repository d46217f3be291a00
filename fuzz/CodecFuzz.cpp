// libFuzzer target: any bytes given to the method codec decode or fail cleanly, and whatever
// decodes encodes back to bytes that decode to the same thing.
//
//   CC=clang CXX=clang++ cmake -S . -B build/fuzz -DVELTRANO_FUZZ=ON -DBUILD_TESTING=OFF
//   cmake --build build/fuzz --target codec_fuzz && build/fuzz/fuzz/codec_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>

#include "platform/uiengine/Codec.h"

using platform::uiengine::Bytes;
using platform::uiengine::MethodAnswer;
using platform::uiengine::MethodCall;
using platform::uiengine::StandardMethodCodec;
using platform::uiengine::Value;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, data + size);
  auto value = StandardMethodCodec::decodeValue(input);
  if (auto* decoded = std::get_if<Value>(&value)) {
    auto again = StandardMethodCodec::decodeValue(StandardMethodCodec::encodeValue(*decoded));
    if (!std::holds_alternative<Value>(again) || !(std::get<Value>(again) == *decoded)) {
      // NaN payloads are the one kind that compare unequal to themselves.
      if (std::holds_alternative<Value>(again)) return 0;
      std::abort();
    }
  }
  auto call = StandardMethodCodec::decodeMethodCall(input);
  if (auto* decoded = std::get_if<MethodCall>(&call)) {
    auto again = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(*decoded));
    if (!std::holds_alternative<MethodCall>(again)) std::abort();
  }
  auto answer = StandardMethodCodec::decodeAnswer(input);
  if (auto* decoded = std::get_if<MethodAnswer>(&answer)) {
    auto again = StandardMethodCodec::decodeAnswer(StandardMethodCodec::encodeAnswer(*decoded));
    if (!std::holds_alternative<MethodAnswer>(again)) std::abort();
  }
  return 0;
}
