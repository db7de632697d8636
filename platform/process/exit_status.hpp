#pragma once

#include <string>

namespace kelvo::platform::process {

// How a child ended: with an exit code or by a signal.
class ExitStatus {
 public:
  static ExitStatus exited(int code) { return ExitStatus(code, 0, false); }
  static ExitStatus signaled(int signal, bool core_dumped = false) { return ExitStatus(-1, signal, core_dumped); }

  bool success() const { return signal_ == 0 && code_ == 0; }
  // The exit code; -1 when a signal ended the child.
  int code() const { return code_; }
  // The signal that ended the child; 0 when it exited.
  int signal() const { return signal_; }
  bool core_dumped() const { return core_dumped_; }

  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(int code, int signal, bool core_dumped) : code_(code), signal_(signal), core_dumped_(core_dumped) {}

  int code_;
  int signal_;
  bool core_dumped_;
};

}  // namespace kelvo::platform::process
