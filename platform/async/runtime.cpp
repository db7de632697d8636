#include "platform/async/runtime.hpp"

#include <system_error>

namespace kelvo::platform::async {

Runtime::Runtime(std::size_t threads) : io_(static_cast<int>(threads)), work_(io_.get_executor()) {}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t threads) {
  std::unique_ptr<Runtime> runtime(new Runtime(threads));
  try {
    for (std::size_t i = 0; i < threads; ++i) runtime->threads_.emplace_back([io = &runtime->io_] { io->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace kelvo::platform::async
