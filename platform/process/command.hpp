#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::platform::process {

// Where a child's standard stream goes.
class Stdio {
 public:
  enum class Kind { Null, Inherit, Pipe, Fd };

  static Stdio null() { return Stdio(Kind::Null, -1); }
  static Stdio inherit() { return Stdio(Kind::Inherit, -1); }
  // A pipe whose other end the parent gets as an async stream.
  static Stdio pipe() { return Stdio(Kind::Pipe, -1); }
  // A descriptor of the caller's, duplicated into the child; the caller keeps it.
  static Stdio fd(int fd) { return Stdio(Kind::Fd, fd); }

  Kind kind() const { return kind_; }
  int borrowed_fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}

  Kind kind_;
  int fd_;
};

// A program to run: an argument vector, never a shell line. argv[0] names the
// program and is looked up in the caller's PATH when it has no '/'.
struct Command {
  explicit Command(std::vector<std::string> args) : argv(std::move(args)) {}

  std::vector<std::string> argv;
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of the caller's.
  bool clear_env = false;
  // Variables to set (a value) or remove (nullopt) on top of that.
  std::map<std::string, std::optional<std::string>> env;
  // The child leads a process group of its own, so that what it starts can
  // be signalled together with it (Child::kill_group).
  bool own_process_group = false;
};

}  // namespace kelvo::platform::process
