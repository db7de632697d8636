/*
 * Installs a libprotobuf log handler that passes each message on to the process logger.
 */
#include "protocol/protobuf_log.hpp"

#include <google/protobuf/stubs/logging.h>

#include "platform/log/logger.hpp"

namespace kelvo::protocol {

namespace {

constexpr std::string_view kLogTarget = "protobuf";

void forward(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  namespace log = platform::log;
  // The levels are ordered, so fatal messages also land in Error.
  const log::Level ours = level >= google::protobuf::LOGLEVEL_ERROR     ? log::Level::Error
                          : level == google::protobuf::LOGLEVEL_WARNING ? log::Level::Warn
                                                                        : log::Level::Info;
  log::log(ours, kLogTarget, "{}:{}: {}", filename, line, message);
}

}  // namespace

// The handler is process-wide and replaces the one set before, which is not kept for restoring.
void route_protobuf_log_to_logger() { google::protobuf::SetLogHandler(forward); }

}  // namespace kelvo::protocol
