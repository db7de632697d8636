#include "fakes/registry_front/testing/front_process.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "fakes/recording/recorder.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::fakes::registry_front::testing {

RegistryFrontProcess RegistryFrontProcess::start(boost::asio::io_context& io, const std::filesystem::path& dir,
                                                 boost::asio::ip::tcp::endpoint upstream, const std::string& script) {
  const auto script_path = dir / "registry-front-script.json";
  const auto port_path = dir / "registry-front-ports.json";
  const auto record_path = dir / "registry-front-requests.jsonl";
  if (auto written = platform::fs::write_file(script_path, script); !written) {
    throw std::runtime_error(written.error().to_string());
  }
  platform::process::Command command(
      {KELVO_FAKE_REGISTRY_FRONT_EXECUTABLE, "--upstream",
       fmt::format("{}:{}", upstream.address().to_string(), upstream.port()), "--port-file", port_path.native(),
       "--script", script_path.native(), "--record", record_path.native()});
  // The port file is read after this wait: the child writes it before it prints "ready", so by
  // then it is complete.
  auto child = platform::testing::spawn_ready(io, std::move(command));
  const auto ports = platform::fs::read_file(port_path, platform::testing::kFileMaxBytes);
  if (!ports) throw std::runtime_error(ports.error().to_string());
  const auto parsed = nlohmann::json::parse(*ports);
  const boost::asio::ip::tcp::endpoint front(boost::asio::ip::make_address_v4("127.0.0.1"),
                                             parsed.at("front").get<unsigned short>());
  const boost::asio::ip::tcp::endpoint second(boost::asio::ip::make_address_v4("127.0.0.2"),
                                              parsed.at("second").get<unsigned short>());
  return RegistryFrontProcess(std::move(child), front, second, record_path);
}

// Reads the file anew on each call, so a later call also sees requests made since.
std::vector<nlohmann::json> RegistryFrontProcess::requests() const { return read_records(record_); }

}  // namespace kelvo::fakes::registry_front::testing
