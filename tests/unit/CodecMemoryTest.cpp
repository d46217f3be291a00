// How much memory the codec takes while it refuses a message that lies about its sizes,
// against what an honest message of the same size takes. This binary counts every allocation
// through its own global operator new, so it stands apart from the other unit tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/uiengine/Codec.h"

namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

// Each block carries its size in front, so delete knows what it frees.
constexpr size_t kHeader = alignof(std::max_align_t);

void* countedAllocate(size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = size;
  size_t live = liveBytes.fetch_add(size) + size;
  size_t peak = peakBytes.load();
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void countedFree(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  liveBytes.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}
}  // namespace

void* operator new(size_t size) { return countedAllocate(size); }
void* operator new[](size_t size) { return countedAllocate(size); }
void operator delete(void* pointer) noexcept { countedFree(pointer); }
void operator delete[](void* pointer) noexcept { countedFree(pointer); }
void operator delete(void* pointer, size_t) noexcept { countedFree(pointer); }
void operator delete[](void* pointer, size_t) noexcept { countedFree(pointer); }

namespace {
namespace ui = platform::uiengine;
using Codec = ui::StandardMethodCodec;

constexpr size_t kMessageSize = size_t{64} * 1024;

// The most the decoder holds at once, above what was live before, while decoding `message`.
size_t peakWhileDecoding(const ui::Bytes& message, bool expectAccepted) {
  size_t base = liveBytes.load();
  peakBytes.store(base);
  {
    auto decoded = Codec::decodeValue(message);
    EXPECT_EQ(std::holds_alternative<ui::Value>(decoded), expectAccepted);
  }
  return peakBytes.load() - base;
}

void appendSize(ui::Bytes& out, size_t n) {
  out.push_back(255);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// A list of nulls that fills the message exactly.
ui::Bytes honestList() {
  ui::Bytes message{12};
  appendSize(message, kMessageSize - 6);
  message.resize(kMessageSize, 0);
  return message;
}

// Containers nested 60 deep, each declaring as many entries as the bytes after it could hold,
// around nulls that run out before the innermost count does.
ui::Bytes lyingNest(uint8_t type) {
  ui::Bytes message;
  for (int level = 0; level < 60; ++level) {
    message.push_back(type);
    size_t left = kMessageSize - message.size() - 5;
    appendSize(message, type == 13 ? left / 2 : left);
    if (type == 13) message.push_back(0);  // the key of the one entry that holds the next level
  }
  message.resize(kMessageSize, 0);
  return message;
}

TEST(CodecMemoryTest, RefusingALyingMessageTakesNoMoreThanAnHonestOne) {
  const size_t honest = peakWhileDecoding(honestList(), true);
  ASSERT_GT(honest, kMessageSize) << "the counting allocator sees the decoder";
  for (auto [name, type] : {std::pair{"nested lists", uint8_t{12}}, std::pair{"nested maps", uint8_t{13}}}) {
    SCOPED_TRACE(name);
    const size_t lying = peakWhileDecoding(lyingNest(type), false);
    EXPECT_LE(lying, 3 * honest) << "honest peak " << honest << " bytes";
  }
}

}  // namespace
