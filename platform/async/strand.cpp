#include "platform/async/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace kelvo::platform::async {

asio::any_io_executor strand_on(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (executor.target<asio::strand<IoExecutor>>() != nullptr) return executor;
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace kelvo::platform::async
