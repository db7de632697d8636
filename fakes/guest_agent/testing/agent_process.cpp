#include "fakes/guest_agent/testing/agent_process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "build_paths.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/unique_fd.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::fakes::guest_agent::testing {

namespace asio = boost::asio;

AgentProcess AgentProcess::start(asio::io_context& io, const std::filesystem::path& socket, const std::string& script,
                                 const std::filesystem::path& record, const std::filesystem::path& guest_root) {
  const std::filesystem::path control = socket.native() + ".control";
  std::vector<std::string> argv{build_paths::kFakeGuestAgentExecutable, "--socket", socket.native(), "--record",
                                record.native(), "--control", control.native()};
  if (!script.empty()) {
    const std::filesystem::path script_path = socket.native() + ".script.json";
    // Written before the spawn, because the child gets just the path on its command line.
    if (auto written = platform::fs::write_file(script_path, script); !written) {
      throw std::runtime_error(written.error().to_string());
    }
    argv.insert(argv.end(), {"--script", script_path.native()});
  }
  if (!guest_root.empty()) argv.insert(argv.end(), {"--guest-root", guest_root.native()});
  return AgentProcess(io, platform::testing::spawn_ready(io, platform::process::Command(std::move(argv))), control);
}

void AgentProcess::control(const nlohmann::json& command) const {
  platform::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL: in a 108-byte sun_path the longest that
  // passes is 107. The NUL itself comes from the zeroed `address`, as the copy below leaves it
  // out.
  if (!fd || control_.native().size() >= sizeof(address.sun_path)) throw std::runtime_error("control socket");
  std::memcpy(address.sun_path, control_.c_str(), control_.native().size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("connect " + control_.native() + ": " + std::strerror(errno));
  }
  // The newline marks the end of the command; dump() without an indent puts none inside it.
  if (auto sent = platform::fs::write_all(fd.get(), command.dump() + "\n"); !sent) {
    throw std::runtime_error(sent.error().to_string());
  }
  // Collects the answer up to its newline. If the stream ends or fails before any byte, it stays
  // empty and the check below throws.
  std::string answer;
  char byte = 0;
  while (::read(fd.get(), &byte, 1) == 1 && byte != '\n') answer += byte;
  if (answer != "ok") throw std::runtime_error("control " + command.dump() + ": " + answer);
}

void AgentProcess::kill() {
  // SIGKILL cannot be caught, so the process gets no chance to finish its open calls. The wait
  // that follows keeps it from staying a zombie.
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
  // A file that cannot be opened leaves the stream failed, so the loop below never starts and the
  // result is empty.
  std::ifstream file(record);
  // A line still being written has no newline yet: it is read next time.
  for (std::string line; std::getline(file, line) && !file.eof();) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace kelvo::fakes::guest_agent::testing
