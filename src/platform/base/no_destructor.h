// NoDestructor<T>: a function-local static that is built on first use and never destroyed.
//
//   static NoDestructor<Registry> registry;   // made once, thread-safely, on first use
//   registry->add(...);
//
// For process-wide objects that other threads (queue workers, server workers, the engine's
// helpers) may still use while the process exits: a destroyed static would be used after its
// destructor ran. Safe from any thread, static initialisation before `main` included.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace vexari::platform {

template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // the object inside lives on

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vexari::platform
