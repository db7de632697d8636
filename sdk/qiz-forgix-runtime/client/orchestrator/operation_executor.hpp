#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace qiz::forgix::runtime::client::orchestrator {

// Where the operation runs, for body wrappers whose timers must run beside
// it; stored in the operation's own layer before any hook.
struct OperationExecutor {
  boost::asio::any_io_executor executor;
  friend std::string debug_text(const OperationExecutor&) { return "OperationExecutor"; }
};

}  // namespace qiz::forgix::runtime::client::orchestrator
