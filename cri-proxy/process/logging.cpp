#include "cri-proxy/process/logging.hpp"

#include <fmt/format.h>

#include "platform/log/stderr_line.hpp"
#include "platform/log/stderr_sink.hpp"

namespace kelvo::cri_proxy::process {

namespace log = platform::log;

LogFilter parse_log_filter(std::string_view spec) {
  LogFilter parsed;
  const auto slash = spec.find('/');
  std::vector<std::string> rejected;
  parsed.filter = log::Filter::parse(spec.substr(0, slash), &rejected);
  parsed.filter.set_default_level(log::LevelFilter::Info);
  for (const auto& directive : rejected) parsed.warnings.push_back(fmt::format("invalid logging spec '{}'", directive));
  if (slash == std::string_view::npos) return parsed;

  const std::string_view pattern_text = spec.substr(slash + 1);
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(re2::StringPiece(pattern_text.data(), pattern_text.size()), options);
  if (pattern->ok()) {
    parsed.message_pattern = std::move(pattern);
  } else {
    parsed.warnings.push_back(fmt::format("invalid regex filter '{}': {}", pattern_text, pattern->error()));
  }
  return parsed;
}

void MessagePatternSink::write(const log::Record& record) {
  if (!re2::RE2::PartialMatch(re2::StringPiece(record.message.data(), record.message.size()), *pattern_)) return;
  inner_->write(record);
}

void set_up_logging(std::string_view spec, int fd) {
  LogFilter parsed = parse_log_filter(spec);
  for (const auto& warning : parsed.warnings) log::write_line(fd, fmt::format("warning: {}, ignoring it\n", warning));
  std::shared_ptr<log::Sink> sink = std::make_shared<log::LevelLineSink>(fd);
  if (parsed.message_pattern) sink = std::make_shared<MessagePatternSink>(parsed.message_pattern, std::move(sink));
  log::set_filter(std::move(parsed.filter));
  log::set_sinks({std::move(sink)});
}

}  // namespace kelvo::cri_proxy::process
