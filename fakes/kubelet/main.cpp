// A stand-in for kubelet's side of the device-plugin API, for tests and demos:
//
//   fake-kubelet --dir DIR [--record FILE] [--script FILE]
//
// Serves v1beta1.Registration on DIR/kubelet.sock. A plugin that registers
// is dialled at DIR/<endpoint>: its options are asked for and its
// ListAndWatch stream is opened; every call and response is recorded in
// FILE given with --record (see fakes/kubelet/kubelet.hpp). The faults to
// play are read from the --script file (see fakes/kubelet/script.hpp).
//
// Prints "ready" on standard output once it runs, then takes commands on
// standard input, one per line:
//   listen                 create DIR/kubelet.sock now (with "socket on-command")
//   restart                drop the plugins, remove their sockets and its own, serve again
//   allocate [IDS ...]     Allocate on the last plugin; each IDS is one container's comma-separated ids
//   preferred [IDS]        GetPreferredAllocation for one container with these ids available
//   prestart [IDS]         PreStartContainer with these ids
// At the end of its input it serves on until killed.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/kubelet/kubelet.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace {

namespace kubelet = kelvo::fakes::kubelet;

std::vector<std::string> split_ids(const std::string& text) {
  std::vector<std::string> ids;
  std::istringstream parts(text);
  std::string id;
  while (std::getline(parts, id, ',')) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// Runs one command line; false when it is not one.
bool run_command(kubelet::FakeKubelet& fake, const std::string& line) {
  std::istringstream words(line);
  std::string command;
  if (!(words >> command)) return true;
  std::vector<std::string> arguments;
  for (std::string word; words >> word;) arguments.push_back(word);
  const std::string first = arguments.empty() ? std::string() : arguments.front();
  if (command == "listen" || command == "restart") {
    auto done = command == "listen" ? fake.listen() : fake.restart();
    if (!done) fmt::print(stderr, "fake-kubelet: {}: {}\n", command, done.error().to_string());
  } else if (command == "allocate") {
    std::vector<std::vector<std::string>> containers;
    for (const auto& ids : arguments) containers.push_back(split_ids(ids));
    fake.allocate(containers);
  } else if (command == "preferred") {
    fake.get_preferred_allocation(split_ids(first));
  } else if (command == "prestart") {
    fake.pre_start_container(split_ids(first));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A test that dies leaves no stand-in behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string dir;
  std::string record;
  std::string script_path;
  kelvo::fakes::StandInFlags flags("fake-kubelet", "--dir DIR [--record FILE] [--script FILE]");
  flags.add_required("dir", &dir);
  flags.add("record", &record);
  flags.add("script", &script_path);
  if (auto status = flags.parse(argc, argv)) return *status;

  kubelet::Script script;
  if (!script_path.empty()) {
    auto text = kelvo::platform::fs::read_file(script_path, kelvo::platform::testing::kFileMaxBytes);
    if (!text) return flags.usage(fmt::format("--script {}: {}", script_path, text.error().to_string()));
    auto parsed = kubelet::parse_script(*text);
    if (!parsed) return flags.usage(fmt::format("--script {}: {}", script_path, parsed.error().to_string()));
    script = std::move(*parsed);
  }
  std::shared_ptr<kelvo::fakes::Recorder> recorder;
  if (!record.empty()) {
    auto opened = kelvo::fakes::Recorder::open(record);
    if (!opened) return flags.usage("--record: " + opened.error().to_string());
    recorder = std::move(*opened);
  }

  const bool listen_now = script.socket == kubelet::SocketAppears::AtStart;
  kubelet::FakeKubelet fake(dir, std::move(script), std::move(recorder));
  if (listen_now) {
    if (auto listening = fake.listen(); !listening) {
      fmt::print(stderr, "fake-kubelet: {}\n", listening.error().to_string());
      return 1;
    }
  }
  fmt::print("ready\n");
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
    if (!run_command(fake, line)) fmt::print(stderr, "fake-kubelet: unknown command \"{}\"\n", line);
  }
  for (;;) ::pause();
}
