#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "platform/error/error.hpp"

namespace kelvo::fakes::kubelet {

// When kubelet.sock appears.
enum class SocketAppears { AtStart, OnCommand, Never };

// The faults the stand-in plays, one per line of its script:
//   reject-register N CODE MESSAGE   the first N Register calls get that status (CODE: "UNAVAILABLE", ...)
//   hang-register                    Register calls are never answered
//   socket on-command | never        kubelet.sock appears on the "listen" command, or never
//   hold-list-and-watch              ListAndWatch streams stay open until the plugin ends them
//                                    (otherwise each is cancelled after its first response)
// Empty lines and lines starting with '#' are skipped.
struct Script {
  int rejected_registers = 0;
  ::grpc::Status rejection;
  bool hang_register = false;
  SocketAppears socket = SocketAppears::AtStart;
  bool hold_list_and_watch = false;
};

platform::Result<Script> parse_script(std::string_view text);

}  // namespace kelvo::fakes::kubelet
