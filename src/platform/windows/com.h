// Ownership of what COM hands out: interface references and memory it allocated for the caller.
#pragma once

#include <objbase.h>

#include <utility>

namespace corvana::platform::win32 {

// Owns one reference of a COM interface.
template <class T>
class Com {
 public:
  Com() = default;
  Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Com& operator=(Com&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }

  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out parameter of a call; drops what was held.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// A text COM allocated for us (ids, property texts, formats), freed with CoTaskMemFree.
template <class T>
struct TaskMem {
  T* p = nullptr;
  TaskMem() = default;
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  ~TaskMem() { ::CoTaskMemFree(p); }
};

}  // namespace corvana::platform::win32
