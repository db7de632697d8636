// A stand-in for iptables and ip6tables, for tests. Installed under both
// names in a directory put first on PATH, it
//
// - appends {"program":NAME,"args":[...],"netns":INODE} to the file that
//   $KELVO_FAKE_XTABLES_RECORD names: the arguments and the network
//   namespace it ran in;
// - acts on the first entry of the JSON array in $KELVO_FAKE_XTABLES_SCRIPT
//   whose "program" (when given) is NAME and whose "args" (when given) all
//   appear among the arguments: {"exit":N} exits with status N,
//   {"stdout":TEXT} prints TEXT and exits 0, {"legacy":true} runs
//   NAME-legacy instead (which honours XTABLES_LOCKFILE); {"wait_for":PATH}
//   first holds the command until PATH exists (at most 10 seconds), the
//   way a held xtables lock would;
// - otherwise runs the real NAME, the next one on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordEnv = "KELVO_FAKE_XTABLES_RECORD";
constexpr const char* kScriptEnv = "KELVO_FAKE_XTABLES_SCRIPT";

bool matches(const nlohmann::json& entry, const std::string& name, const std::vector<std::string>& args) {
  if (entry.contains("program") && entry.at("program").get<std::string>() != name) return false;
  if (!entry.contains("args")) return true;
  return std::ranges::all_of(entry.at("args"), [&](const nlohmann::json& word) {
    return std::ranges::find(args, word.get<std::string>()) != args.end();
  });
}

std::optional<nlohmann::json> scripted(const std::string& name, const std::vector<std::string>& args) {
  const char* path = std::getenv(kScriptEnv);
  if (path == nullptr || *path == '\0') return std::nullopt;
  auto text = kelvo::platform::fs::read_file(path, kelvo::platform::testing::kFileMaxBytes);
  if (!text) return std::nullopt;
  for (const auto& entry : nlohmann::json::parse(*text)) {
    if (matches(entry, name, args)) return entry;
  }
  return std::nullopt;
}

// `name` on PATH, skipping this stand-in.
std::optional<fs::path> find_on_path(const std::string& name) {
  std::error_code ignored;
  const auto self = fs::canonical("/proc/self/exe", ignored);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, end)) / name;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (::access(candidate.c_str(), X_OK) == 0 && fs::canonical(candidate, ignored) != self) return candidate;
  }
  return std::nullopt;
}

// Holds the command until `gate` exists, so that a test decides when it ends.
void wait_for(const fs::path& gate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::error_code ignored;
  while (!fs::exists(gate, ignored) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int exec(const std::string& name, std::vector<std::string> args) {
  const auto program = find_on_path(name);
  if (!program) {
    fmt::print(stderr, "fake xtables: no {} on PATH\n", name);
    return 127;
  }
  args.insert(args.begin(), program->native());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program->c_str(), argv.data());
  fmt::print(stderr, "fake xtables: exec {}: {}\n", program->native(), std::strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = fs::path(argv[0]).filename();
  const std::vector<std::string> args(argv + 1, argv + argc);
  struct stat netns {};
  ::stat("/proc/self/ns/net", &netns);
  nlohmann::ordered_json line;
  line["program"] = name;
  line["args"] = args;
  line["netns"] = netns.st_ino;
  if (auto recorded = kelvo::fakes::append_record(kRecordEnv, line); !recorded) {
    fmt::print(stderr, "fake xtables: record: {}\n", recorded.error().to_string());
    return 1;
  }
  const auto entry = scripted(name, args);
  if (entry && entry->contains("wait_for")) wait_for(entry->at("wait_for").get<std::string>());
  if (entry && entry->contains("exit")) return entry->at("exit").get<int>();
  if (entry && entry->contains("stdout")) {
    fmt::print("{}", entry->at("stdout").get<std::string>());
    return 0;
  }
  if (entry && entry->value("legacy", false)) return exec(name + "-legacy", args);
  return exec(name, args);
}
