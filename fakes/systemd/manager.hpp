#pragma once

#include <filesystem>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace kelvo::fakes::systemd {

inline constexpr std::string_view kService = "org.freedesktop.systemd1";
inline constexpr std::string_view kObject = "/org/freedesktop/systemd1";
inline constexpr std::string_view kManager = "org.freedesktop.systemd1.Manager";

// A D-Bus error to answer every call with.
struct ErrorReply {
  std::string name;
  std::string message;
};

// "NAME:MESSAGE"; the message may hold colons.
platform::Result<ErrorReply> parse_error_reply(std::string_view text);

struct ManagerOptions {
  std::filesystem::path record;
  std::optional<ErrorReply> fail_with;
  std::chrono::milliseconds delay{0};  // before each answer
  bool hang = false;                   // record each call and never answer
};

// Owns org.freedesktop.systemd1 on the bus at `address` and serves the
// Manager's StartTransientUnit and StopUnit there: every call is appended to
// the record file (record_line), then answered with a job path, or with
// `fail_with` when that is set, after `delay`; with `hang` it never is. A call that cannot be read is answered
// InvalidArgs and not recorded. `ready` runs once the name is owned; serves
// until the bus goes away.
platform::Result<void> serve(const std::string& address, const ManagerOptions& options,
                             const std::function<void()>& ready);

}  // namespace kelvo::fakes::systemd
