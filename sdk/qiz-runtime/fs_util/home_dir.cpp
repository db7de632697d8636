#include "sdk/qiz-runtime/fs_util/home_dir.hpp"

#include "platform/log/logger.hpp"

namespace qiz::runtime::fs_util {

namespace log = kelvo::platform::log;

std::optional<std::string> home_dir(const forgix::types::Env& env, const log::Span& span) {
  auto home = env.get("HOME");
  if (!home || home->empty()) return std::nullopt;
  log::log_in(span, log::Level::Debug, "qiz_runtime::fs_util", {{"src", "HOME"}}, "loaded home directory");
  return std::move(*home);
}

}  // namespace qiz::runtime::fs_util
