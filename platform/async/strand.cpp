#include "platform/async/strand.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::platform::async {

namespace {

// The executor beneath `executor` when it is a strand on an `Inner`.
template <class Inner>
std::optional<asio::any_io_executor> beneath(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<Inner>>()) return strand->get_inner_executor();
  return std::nullopt;
}

}  // namespace

asio::any_io_executor strand_on(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return asio::make_strand(*io);
  for (auto inner : {beneath<IoExecutor>(executor), beneath<asio::thread_pool::executor_type>(executor),
                     beneath<asio::any_io_executor>(executor)}) {
    if (inner) return strand_on(*inner);
  }
  return asio::make_strand(executor);
}

}  // namespace kelvo::platform::async
