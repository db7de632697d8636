#include "fakes/guest_agent/testing/agent_process.hpp"

#include <signal.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"
#include "platform/ttrpc/socket.hpp"

namespace kelvo::fakes::guest_agent::testing {

namespace asio = boost::asio;

AgentProcess AgentProcess::start(asio::io_context& io, const std::filesystem::path& socket, const std::string& script,
                                 const std::filesystem::path& record) {
  const std::filesystem::path control = socket.native() + ".control";
  std::vector<std::string> argv{KELVO_FAKE_GUEST_AGENT_EXECUTABLE, "--socket", socket.native(), "--record",
                                record.native(), "--control", control.native()};
  if (!script.empty()) {
    const std::filesystem::path script_path = socket.native() + ".script.json";
    if (auto written = platform::fs::write_file(script_path, script); !written) {
      throw std::runtime_error(written.error().to_string());
    }
    argv.insert(argv.end(), {"--script", script_path.native()});
  }
  return AgentProcess(io, platform::testing::spawn_ready(io, platform::process::Command(std::move(argv))), control);
}

void AgentProcess::control(const nlohmann::json& command) {
  auto exchange = [this, line = command.dump() + "\n"]() -> platform::Awaitable<std::string> {
    platform::ttrpc::Socket socket(*io_);
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(control_.native()), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    std::string answer;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(answer), '\n', asio::use_awaitable);
    co_return answer;
  };
  const auto answer = platform::testing::run(*io_, exchange());
  if (answer != "ok\n") throw std::runtime_error("fake-guest-agent control: " + answer);
}

void AgentProcess::kill() {
  if (auto killed = child_.kill(SIGKILL); !killed) throw std::runtime_error(killed.error().to_string());
  (void)wait_for_exit();
}

int AgentProcess::wait_for_exit() {
  auto status = platform::testing::run(*io_, child_.wait());
  if (!status) throw std::runtime_error(status.error().to_string());
  return status->code();
}

std::vector<nlohmann::json> read_records(const std::filesystem::path& record) {
  std::vector<nlohmann::json> lines;
  std::ifstream file(record);
  for (std::string line; std::getline(file, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace kelvo::fakes::guest_agent::testing
