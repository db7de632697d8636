#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The iptables and ip6tables stand-in put first on this test program's PATH,
// with a record file and a script of its own; all undone with this value.
namespace kelvo::fakes::xtables {

struct Call {
  std::string program;
  std::vector<std::string> args;
  ino_t netns;

  friend bool operator==(const Call&, const Call&) = default;
};

class FakeXtables {
 public:
  FakeXtables();
  ~FakeXtables();
  FakeXtables(const FakeXtables&) = delete;
  FakeXtables& operator=(const FakeXtables&) = delete;

  // Replaces the script: a JSON array of {"program", "args", "wait_for", "exit" | "stdout" | "legacy"}.
  void script(const nlohmann::json& entries) const;

  // Every call so far, in order.
  std::vector<Call> calls() const;
  void forget_calls() const;

 private:
  std::filesystem::path dir_;
  std::string saved_path_;
};

}  // namespace kelvo::fakes::xtables
