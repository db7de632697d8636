// A stand-in for the guest agent, for tests and demos:
//
//   fake-guest-agent --socket PATH [--script FILE] [--record FILE] [--control PATH] [--guest-root DIR]
//
// Serves qiz.sandboxruntime.Agent and containerd.task.v2.Task on one ttrpc
// connection per client on the Unix socket PATH (a stale socket there is
// replaced). The VM monitor stand-in relays vsock port 1024 to PATH when
// KELVO_FAKE_GUEST_AGENT names it.
//
// FILE given with --script is a JSON object keyed by bare method name; each
// entry is a step or a list of steps used one per call, the last repeating:
//
//   {"DebugExec": {"reply": {"exit_code": 0, "stdout": "bin\netc\nproc\n"}},
//    "State": [{"error": {"code": "NOT_FOUND", "message": "no such task"}}, {"reply": {"pid": 7}}],
//    "SetSandboxPolicy": {"delay_ms": 200, "error": {"code": 9, "message": "policy present"}},
//    "Kill": {"do": "hang"}, "Stats": {"do": "drop"}, "Shutdown": {"do": "die"},
//    "WatchOomEvents": {"reply": [{"container_id": "c1"}]}}
//
// A step: "delay_ms" waits first; "do" is answer (default), hang (never
// answer), drop (close the caller's connection), die (exit at once with
// status 3; start the stand-in again to bring the agent back) or garble
// (answer with bytes that do not decode) or hold (wait for a command on the
// control socket, see below); "match" limits a step to calls whose request
// carries the given fields ({"id": "c1", "exec_id": "e1"}); "reply" is the
// response in protobuf JSON (.proto or JSON field names) or a base64 string
// of raw bytes to send as the message ("CgH/"), for reply streams a list of
// responses sent before the stream ends; "error" answers with a
// status, the code as a number or a name such as "FAILED_PRECONDITION".
// Unscripted calls get an empty response; unscripted reply streams stay open.
// An unscripted State of a process the task service has seen answers as a
// guest would: its pid, CREATED, RUNNING once started, STOPPED with its exit
// status once a Wait of it was answered.
// A step of an output stream may also "generate": {"bytes": N, "chunk": C}
// after its replies: N bytes in messages of C bytes.
//
// With --control, the Unix socket PATH takes one JSON command per line and
// answers "ok" or "error: <why>" once it has taken effect. A "feed" command
// feeds an unscripted reply stream whose request equals "request":
//
//   {"feed": "ReadLogs", "request": {"id": "c1"}, "reply": {"data": "aGk="}}
//   {"feed": "ReadLogs", "request": {"id": "c1"}, "error": {"code": "UNAVAILABLE", "message": "gone"}}
//   {"feed": "ReadLogs", "request": {"id": "c1"}, "end": true}
//
// Items queue until such a stream takes them.
//
// With --record every decoded request message is appended to FILE as one
// JSON line: {"connection":1,"service":"qiz.sandboxruntime.Agent",
// "method":"DebugExec","timeout_ns":0,"metadata":[],"request":{"command":"ls",
// "args":["/"]}} (connections numbered from 1, every request field present).
//
// A "method" command answers a held call (a step with "do": "hold"):
// {"method": "Wait", "match": {"id": "c1"}, "reply": {"exit_status": 137}}
// answers the oldest held Wait of c1 (or the next one to come);
// {"method": "WatchOomEvents", "reply": [{"container_id": "c1"}]} sends one
// item on a held stream, which stays held until a command ends it ("error",
// "do": "drop").
//
// With --guest-root, every WriteFile the script lets succeed is applied below
// DIR, which stands for the guest's "/" (no symbolic link is followed, no ".."
// accepted); a WriteFile that cannot be applied answers INTERNAL.
//
// Prints "ready" on standard output once it accepts connections, then serves
// until killed.
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "fakes/command_line/stand_in_flags.hpp"
#include "fakes/guest_agent/agent.hpp"
#include "fakes/guest_agent/control.hpp"
#include "fakes/guest_agent/methods.hpp"
#include "fakes/vm_monitor/server.hpp"

namespace {

namespace guest_agent = kelvo::fakes::guest_agent;

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  std::string script_path;
  std::string record;
  std::string control;
  std::string guest_root;
  kelvo::fakes::StandInFlags flags(
      "fake-guest-agent", "--socket PATH [--script FILE] [--record FILE] [--control PATH] [--guest-root DIR]");
  flags.add_required("socket", &socket);
  flags.add("script", &script_path);
  flags.add("record", &record);
  flags.add("control", &control);
  flags.add("guest-root", &guest_root);
  if (auto status = flags.parse(argc, argv)) return *status;
  const auto usage = [&flags](std::string_view problem) { return flags.usage(problem); };

  auto script = script_path.empty() ? std::make_unique<guest_agent::Script>() : guest_agent::Script::load(script_path);
  if (!script) return usage(script.error().to_string());
  std::shared_ptr<kelvo::fakes::Recorder> recorder;
  if (!record.empty()) {
    auto opened = kelvo::fakes::Recorder::open(record);
    if (!opened) return usage(opened.error().to_string());
    recorder = std::move(*opened);
  }

  boost::asio::io_context io;
  auto acceptor = kelvo::fakes::vm_monitor::listen_at(io.get_executor(), socket);
  if (!acceptor) {
    fmt::print(stderr, "fake-guest-agent: {}\n", acceptor.error().to_string());
    return 1;
  }
  auto controls = std::make_shared<guest_agent::Controls>();
  auto feeds = std::make_shared<guest_agent::Feeds>(guest_agent::find_method);
  if (!control.empty()) {
    if (auto served = guest_agent::serve_controls(io.get_executor(), control, controls, feeds); !served) {
      fmt::print(stderr, "fake-guest-agent: {}\n", served.error().to_string());
      return 1;
    }
  }
  auto writes = guest_root.empty() ? nullptr : std::make_shared<guest_agent::WriteApplier>(guest_root);
  guest_agent::start_agent(std::move(*acceptor), std::move(*script), std::move(controls), std::move(recorder),
                           std::move(feeds), std::move(writes));
  fmt::print("ready\n");
  std::fflush(stdout);
  io.run();
  return 0;
}
