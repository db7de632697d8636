#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// Memory for the small objects made and dropped with every call or wait
// (queue nodes, tokens, task states, boxed values, body streams): on an Asio
// thread it comes from, and goes back to, that thread's cache of freed
// blocks, the one Asio keeps for its own handlers and coroutine frames, so a
// warm path takes nothing from the heap. Elsewhere it is plain heap memory.
// Only objects within the cache's block limit (about 1 KiB) gain from it.

// std::make_shared for shared states.
template <class T, class... Args>
std::shared_ptr<T> make_recycled(Args&&... args) {
  return std::allocate_shared<T>(asio::recycling_allocator<T>(), std::forward<Args>(args)...);
}

// new and delete for an object with one owner that knows its type.
template <class T, class... Args>
T* new_recycled(Args&&... args) {
  asio::recycling_allocator<T> allocator;
  T* memory = allocator.allocate(1);
  try {
    return ::new (static_cast<void*>(memory)) T(std::forward<Args>(args)...);
  } catch (...) {
    allocator.deallocate(memory, 1);
    throw;
  }
}

template <class T>
void delete_recycled(T* value) noexcept {
  value->~T();
  asio::recycling_allocator<T>().deallocate(value, 1);
}

// For a class a unique_ptr to its base owns: deriving from this, its `new`
// and `delete` use the cache. A class with a virtual destructor is given
// back with the size it was made with.
class RecycledNew {
 public:
  static void* operator new(std::size_t size) { return Blocks().allocate(blocks(size)); }
  static void operator delete(void* memory, std::size_t size) {
    Blocks().deallocate(static_cast<std::max_align_t*>(memory), blocks(size));
  }

 private:
  using Blocks = asio::recycling_allocator<std::max_align_t>;
  static std::size_t blocks(std::size_t size) {
    return (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  }
};

}  // namespace kelvo::platform::async
