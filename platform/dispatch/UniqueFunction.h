// A move-only callable, for work that runs at most once or that owns what it captures
// (reply handlers, answer callbacks, queued tasks). A moved-from UniqueFunction is empty.
//
// A callable of up to InlineSize bytes that moves without throwing is kept inside the object
// itself, so most tasks and reply handlers cost no allocation; a larger one lives on the heap
// and moves as a pointer. A function that wraps another one whole (a reply that encodes and
// hands on to the caller's reply) takes a larger InlineSize than the one it wraps.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

inline constexpr size_t kUniqueFunctionInlineSize = 64;

template <typename Signature, size_t InlineSize = kUniqueFunctionInlineSize>
class UniqueFunction;

template <typename F>
inline constexpr bool kIsUniqueFunction = false;
template <typename Signature, size_t Size>
inline constexpr bool kIsUniqueFunction<UniqueFunction<Signature, Size>> = true;

template <typename R, typename... Args, size_t InlineSize>
class UniqueFunction<R(Args...), InlineSize> {
 public:
  static constexpr size_t kInlineSize = InlineSize;

  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}

  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                        std::is_invocable_r_v<R, F&, Args...>>>
  UniqueFunction(F f) {
    if constexpr (kIsUniqueFunction<F>) {
      if (!f) return;  // an empty function of another size stays empty
    }
    if constexpr (kFitsInline<F>) {
      ::new (static_cast<void*>(storage_)) F(std::move(f));
      ops_ = &kInlineOps<F>;
    } else {
      *reinterpret_cast<F**>(storage_) = new F(std::move(f));
      ops_ = &kHeapOps<F>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { takeFrom(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      takeFrom(other);
    }
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  R operator()(Args... args) { return ops_->call(storage_, std::forward<Args>(args)...); }

 private:
  struct Ops {
    R (*call)(void* storage, Args&&... args);
    // Moves the callable from `from` into the raw storage `to` and destroys what is left in `from`.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
  };

  template <typename F>
  static constexpr bool kFitsInline = sizeof(F) <= kInlineSize && alignof(F) <= alignof(void*) &&
                                      std::is_nothrow_move_constructible_v<F>;

  template <typename F>
  static constexpr Ops kInlineOps{
      [](void* storage, Args&&... args) -> R {
        return std::invoke(*std::launder(static_cast<F*>(storage)), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept {
        F* source = std::launder(static_cast<F*>(from));
        ::new (to) F(std::move(*source));
        source->~F();
      },
      [](void* storage) noexcept { std::launder(static_cast<F*>(storage))->~F(); },
  };

  template <typename F>
  static constexpr Ops kHeapOps{
      [](void* storage, Args&&... args) -> R {
        return std::invoke(**static_cast<F**>(storage), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept { *static_cast<F**>(to) = *static_cast<F**>(from); },
      [](void* storage) noexcept { delete *static_cast<F**>(storage); },
  };

  void takeFrom(UniqueFunction& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(other.storage_, storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void reset() noexcept {
    if (ops_ == nullptr) return;
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->destroy(storage_);
  }

  alignas(void*) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

}  // namespace platform
