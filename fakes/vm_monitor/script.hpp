#pragma once

#include <optional>
#include <string>

#include "platform/error/error.hpp"

namespace kelvo::fakes::vm_monitor {

// What the stand-in does, chosen by environment variables so that the jail
// launcher passes it through untouched:
//   KELVO_FAKE_VM_MODE         serve (default), exit-before-socket (exit
//                              status 3 at once), exit-after-socket (exit
//                              status 3 once the API socket is in place),
//                              no-socket (never create the API socket),
//                              hang (accept, never read or reply; prints
//                              "accepted N" on standard output), close (read
//                              a request, close it unanswered)
//   KELVO_FAKE_VM_REPLY_PATH   answer requests to this path with
//   KELVO_FAKE_VM_REPLY_STATUS this status (100-999) and
//   KELVO_FAKE_VM_REPLY_BODY   this body (any bytes; empty when unset, and
//                              empty it must be with 1xx, 204 and 304)
//   KELVO_FAKE_VM_METRICS      bytes (JSON lines, say) written into the
//                              metrics FIFO once "PUT /metrics" names it
// Every other PUT or PATCH gets 204, any other method 405. "PUT /vsock"
// starts the vsock relay on its uds_path; "PUT /metrics" opens its
// metrics_path for writing and is answered 400 when that fails.
enum class Mode { Serve, ExitBeforeSocket, ExitAfterSocket, NoSocket, Hang, Close };

inline constexpr int kEarlyExitStatus = 3;

struct ScriptedReply {
  std::string path;
  unsigned status;
  std::string body;
};

struct Script {
  Mode mode = Mode::Serve;
  std::optional<ScriptedReply> reply;
  std::string metrics;
};

platform::Result<Script> script_from_env();

}  // namespace kelvo::fakes::vm_monitor
