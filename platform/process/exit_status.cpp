/*
 * Turns a child's end into text for messages, taking a zero signal as a normal exit.
 */
#include "platform/process/exit_status.hpp"

#include <string.h>

#include <fmt/format.h>

namespace kelvo::platform::process {

std::string ExitStatus::to_string() const {
  if (signal_ == 0) return fmt::format("exit status: {}", code_);
  // Null for a number without an abbreviation, such as a real-time signal.
  const char* name = sigabbrev_np(signal_);
  std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal_, name)
                                     : fmt::format("signal: {}", signal_);
  if (core_dumped_) text += " (core dumped)";
  return text;
}

}  // namespace kelvo::platform::process
