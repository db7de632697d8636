#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "platform/process/child.hpp"

namespace kelvo::fakes::guest_agent::testing {

// The guest agent stand-in as a child process of a test.
class AgentProcess {
 public:
  // Starts fake-guest-agent on `socket` with `script` (the JSON text of its
  // --script file, written beside the socket; none when empty), recording to
  // `record`, with its control socket beside `socket`, and returns once it
  // accepts connections; with `guest_root`, its WriteFile calls take effect
  // below that directory. Throws on failure.
  static AgentProcess start(boost::asio::io_context& io, const std::filesystem::path& socket, const std::string& script,
                            const std::filesystem::path& record, const std::filesystem::path& guest_root = {});

  // Sends one control command (see fakes/guest_agent/main.cpp) and returns
  // once it has taken effect; throws with the stand-in's answer when it
  // refuses the command.
  void control(const nlohmann::json& command) const;

  // Ends it with SIGKILL and reaps it; its connections drop at once.
  void kill();
  // Waits for it to end by itself (a scripted "die") and returns its exit code.
  int wait_for_exit();

 private:
  AgentProcess(boost::asio::io_context& io, platform::process::Child child, std::filesystem::path control)
      : io_(&io), child_(std::move(child)), control_(std::move(control)) {}

  boost::asio::io_context* io_;
  platform::process::Child child_;
  std::filesystem::path control_;
};

// The record file's complete lines, parsed; none when the file does not exist.
std::vector<nlohmann::json> read_records(const std::filesystem::path& record);

}  // namespace kelvo::fakes::guest_agent::testing
