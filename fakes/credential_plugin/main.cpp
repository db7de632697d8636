// A stand-in for a kubelet credential-provider plugin, for tests. Driven by
// its environment, which the provider configuration's `env` entries set:
//
// - appends {"argv":[...],"stdin":TEXT,"env":{...},"pid":N,"child":N} to the
//   file $KELVO_FAKE_CREDENTIAL_PLUGIN_RECORD names: what it was given, with
//   the KELVO_TEST_* variables, its pid and that of the child it left;
// - then acts on the JSON object in $KELVO_FAKE_CREDENTIAL_PLUGIN_SCRIPT:
//   "ignore_sigterm", "skip_stdin" (never reads its input), "leave_child"
//   (starts a child that holds its output pipes open), "stdout_mib" (writes
//   that many MiB first), "stdout" and "stderr" texts, "stderr_bytes" (an
//   array of byte values, for bytes JSON cannot hold), "hang" (waits for
//   ever), "signal" (raises it), "exit" (the status, 0 by default).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

extern char** environ;

namespace {

constexpr const char* kRecordEnv = "KELVO_FAKE_CREDENTIAL_PLUGIN_RECORD";
constexpr const char* kScriptEnv = "KELVO_FAKE_CREDENTIAL_PLUGIN_SCRIPT";

nlohmann::json script() {
  const char* path = std::getenv(kScriptEnv);
  if (path == nullptr || *path == '\0') return nlohmann::json::object();
  auto text = kelvo::platform::fs::read_file(path, kelvo::platform::testing::kFileMaxBytes);
  return text ? nlohmann::json::parse(*text) : nlohmann::json::object();
}

nlohmann::ordered_json test_environment() {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (text.starts_with("KELVO_TEST_") && eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

void write_all(int fd, const std::string& data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) std::exit(3);
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto actions = script();
  if (actions.value("ignore_sigterm", false)) ::signal(SIGTERM, SIG_IGN);
  std::string input;
  if (!actions.value("skip_stdin", false)) input.assign(std::istreambuf_iterator<char>(std::cin), {});
  pid_t child = 0;
  if (actions.value("leave_child", false)) {
    child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
  }
  nlohmann::ordered_json line;
  line["argv"] = std::vector<std::string>(argv + 1, argv + argc);
  line["stdin"] = input;
  line["env"] = test_environment();
  line["pid"] = ::getpid();
  line["child"] = child;
  if (!kelvo::fakes::append_record(kRecordEnv, line)) return 4;

  const std::string mebibyte(1024 * 1024, 'x');
  for (int i = 0; i < actions.value("stdout_mib", 0); ++i) write_all(STDOUT_FILENO, mebibyte);
  write_all(STDOUT_FILENO, actions.value("stdout", ""));
  write_all(STDERR_FILENO, actions.value("stderr", ""));
  if (actions.contains("stderr_bytes")) {
    const auto bytes = actions.at("stderr_bytes").get<std::vector<unsigned char>>();
    write_all(STDERR_FILENO, std::string(bytes.begin(), bytes.end()));
  }
  if (actions.value("hang", false)) {
    for (;;) ::pause();
  }
  if (actions.contains("signal")) ::raise(actions.at("signal").get<int>());
  return actions.value("exit", 0);
}
