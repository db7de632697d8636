#pragma once

#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/async/strand.hpp"
#include "platform/error/error.hpp"

namespace kelvo::platform::async {

// A process's async runtime: one io_context run by a fixed number of threads,
// and a pool for blocking work beside it.
class Runtime {
 public:
  // Fails when the threads cannot be created.
  static Result<std::unique_ptr<Runtime>> build(std::size_t threads);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }

  // Runs `main` on the runtime and blocks the calling thread until it ends.
  // Like every task, `main` runs on a strand: the awaitable operators are not
  // safe on a bare multi-threaded executor (a group whose operations end on
  // other threads resumes its awaiter before the group has finished starting).
  template <class T>
  T block_on(Awaitable<T> main) {
    return asio::co_spawn(strand_on(io_.get_executor()), std::move(main), asio::use_future).get();
  }

 private:
  explicit Runtime(std::size_t threads);

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_{4};
};

}  // namespace kelvo::platform::async
