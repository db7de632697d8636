// A stand-in for containerd's CRI runtime service, for tests and demos:
//
//   fake-cri-server --socket PATH [--sandboxes FILE] [--record FILE] [--fail-with CODE:MESSAGE]
//
// Serves runtime.v1.RuntimeService over gRPC on the Unix socket PATH and
// answers ListPodSandbox with the ListPodSandboxResponse in FILE (protobuf text
// format, for example `items { id: "abc" runtime_handler: "isolated-sandbox"
// metadata { name: "web-0" namespace: "default" } }`; no file: no items).
// With --record every request is appended to that file as one JSON line
// (see record_line); with --fail-with every ListPodSandbox is answered with
// that status. Prints "ready" on standard output once it accepts
// connections, then serves until killed.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/cri_server/runtime_service.hpp"
#include "fakes/events_server/events_service.hpp"
#include "platform/error/os_error.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace {

namespace cri_server = kelvo::fakes::cri_server;

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string sandboxes;
  std::string record;
  std::string fail_with;
  kelvo::fakes::StandInFlags flags("fake-cri-server",
                                   "--socket PATH [--sandboxes FILE] [--record FILE] [--fail-with CODE:MESSAGE]");
  flags.add_required("socket", &socket);
  flags.add("sandboxes", &sandboxes);
  flags.add("record", &record);
  flags.add("fail-with", &fail_with);
  if (auto status = flags.parse(argc, argv)) return *status;
  const auto usage = [&flags](std::string_view problem) { return flags.usage(problem); };

  cri_server::Script script;
  if (!sandboxes.empty()) {
    auto text = kelvo::platform::fs::read_file(sandboxes, kelvo::platform::testing::kFileMaxBytes);
    if (!text) return usage(fmt::format("--sandboxes {}: {}", sandboxes, text.error().to_string()));
    if (!google::protobuf::TextFormat::ParseFromString(*text, &script.response)) {
      return usage(fmt::format("--sandboxes {}: not a ListPodSandboxResponse in text format", sandboxes));
    }
  }
  if (!fail_with.empty()) {
    auto status = kelvo::fakes::events_server::parse_status(fail_with);
    if (!status) return usage("--fail-with: " + status.error().to_string());
    script.failure = grpc::Status(static_cast<grpc::StatusCode>(status->code), status->message);
  }
  kelvo::platform::fs::UniqueFd record_fd;
  if (!record.empty()) {
    record_fd.reset(::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!record_fd) return usage(fmt::format("--record {}: {}", record, kelvo::platform::os_error_text(errno)));
  }

  cri_server::RuntimeService service(std::move(script), std::move(record_fd));
  auto server = cri_server::serve(socket, service);
  if (!server) {
    fmt::print(stderr, "fake-cri-server: {}\n", server.error().to_string());
    return 1;
  }
  fmt::print("ready\n");
  std::fflush(stdout);
  (*server)->Wait();
  return 0;
}
