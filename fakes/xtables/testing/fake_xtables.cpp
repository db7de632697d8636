#include "fakes/xtables/testing/fake_xtables.hpp"

#include <cstdlib>

#include "build_paths.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/host_tree.hpp"

namespace kelvo::fakes::xtables {

FakeXtables::FakeXtables() : dir_(platform::testing::make_temp_dir("kelvo-xtables")) {
  const char* path = std::getenv("PATH");
  saved_path_ = path != nullptr ? path : "";
  ::setenv("PATH", (std::string(build_paths::kFakeXtablesPath) + ":" + saved_path_).c_str(), 1);
  ::setenv("KELVO_FAKE_XTABLES_RECORD", (dir_ / "calls").c_str(), 1);
  ::setenv("KELVO_FAKE_XTABLES_SCRIPT", (dir_ / "script").c_str(), 1);
  // An empty array is written at once, so the script file is there before the first call.
  script(nlohmann::json::array());
}

FakeXtables::~FakeXtables() {
  ::setenv("PATH", saved_path_.c_str(), 1);
  ::unsetenv("KELVO_FAKE_XTABLES_RECORD");
  ::unsetenv("KELVO_FAKE_XTABLES_SCRIPT");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void FakeXtables::script(const nlohmann::json& entries) const {
  (void)platform::fs::write_file(dir_ / "script", entries.dump());
}

std::vector<Call> FakeXtables::calls() const {
  std::vector<Call> calls;
  for (const auto& line : read_records(dir_ / "calls")) {
    calls.push_back({line.at("program"), line.at("args"), line.at("netns").get<ino_t>()});
  }
  return calls;
}

void FakeXtables::forget_calls() const {
  std::error_code ignored;
  // A record that does not exist yet is no error here.
  std::filesystem::remove(dir_ / "calls", ignored);
}

}  // namespace kelvo::fakes::xtables
