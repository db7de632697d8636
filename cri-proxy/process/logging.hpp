#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "platform/log/filter.hpp"
#include "platform/log/logger.hpp"

namespace kelvo::cri_proxy::process {

// The proxy's log-filter variable: comma-separated directives ("target=level",
// a bare target or a bare level), optionally followed by "/" and a regular
// expression that a message must match.
inline constexpr const char* kLogFilterVariable = "KELVO_LOG";

// What the variable asks for, with the overall level forced to info: a bare
// level in it gives way, its target directives and pattern stay.
struct LogFilter {
  platform::log::Filter filter;
  std::shared_ptr<const re2::RE2> message_pattern;  // none: every message
  // One description per part that could not be read and is ignored.
  std::vector<std::string> warnings;
};

LogFilter parse_log_filter(std::string_view spec);

// Passes to `inner` only the records whose message matches `pattern` somewhere.
class MessagePatternSink final : public platform::log::Sink {
 public:
  MessagePatternSink(std::shared_ptr<const re2::RE2> pattern, std::shared_ptr<platform::log::Sink> inner)
      : pattern_(std::move(pattern)), inner_(std::move(inner)) {}

  // Sink
  void write(const platform::log::Record& record) override;

 private:
  std::shared_ptr<const re2::RE2> pattern_;
  std::shared_ptr<platform::log::Sink> inner_;
};

// Makes the process logger write "[LEVEL] message" lines to `fd` under the
// filter `spec` gives; each ignored part is reported there first as
// "warning: {}, ignoring it".
void set_up_logging(std::string_view spec, int fd);

}  // namespace kelvo::cri_proxy::process
