#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "cri-proxy/forward/outcome.hpp"
#include "platform/async/clock.hpp"
#include "platform/log/level.hpp"

namespace kelvo::cri_proxy::forward {

inline constexpr std::string_view kLogTarget = "kelvo_sandbox_cri_proxy::forward";

// Where a call log writes: at trace (the request and ok lines at trace, the
// err line at error) or all three lines at info.
enum class CallLogLevel { Trace, Info };

// The lines around one forwarded call that changes state: "<name> <request>",
// then "<name> ok elapsed=<d>" or "<name> err=<status> elapsed=<d>". The clock
// starts after the request line.
class CallLog {
 public:
  // Writes the request line when it can be written; only then is `render` called.
  CallLog(std::string_view name, const std::function<std::string()>& render, const platform::async::Clock& clock,
          CallLogLevel level = CallLogLevel::Trace);

  // A request line with `text` as it is, uncut.
  static CallLog plain(std::string_view name, std::string_view text, const platform::async::Clock& clock,
                       CallLogLevel level);

  // "<name> ok elapsed=<d>", or "<name> ok <detail> elapsed=<d>".
  void ok(std::string_view detail = {}) const;
  void err(const ::grpc::Status& status, const Metadata& metadata) const;
  // The ok or the err line, as `outcome` is.
  void result(const Outcome& outcome) const;

 private:
  CallLog(std::string_view name, const platform::async::Clock& clock, CallLogLevel level);
  void request_line(const std::string& text);
  std::string elapsed() const;

  std::string name_;
  const platform::async::Clock& clock_;
  platform::log::Level ok_level_;
  platform::log::Level err_level_;
  platform::async::TimePoint start_;
};

}  // namespace kelvo::cri_proxy::forward
