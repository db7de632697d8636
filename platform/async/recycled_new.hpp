#pragma once

#include <cstddef>

#include <boost/asio/recycling_allocator.hpp>

#include "platform/async/asio.hpp"

namespace kelvo::platform::async {

// make_recycled for an object a unique_ptr owns, made and dropped with every
// call (a response's body stream): deriving from this, its `new` and
// `delete` go through the io thread's cache of freed blocks. A class with a
// virtual destructor is given back with the size it was made with. Only
// objects within the cache's block limit (about 1 KiB) gain from it.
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
