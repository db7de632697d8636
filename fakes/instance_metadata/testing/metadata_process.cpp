#include "fakes/instance_metadata/testing/metadata_process.hpp"

#include <stdexcept>

#include "build_paths.hpp"
#include "fakes/recording/recorder.hpp"
#include "fakes/scripted_http/request_loop.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::fakes::instance_metadata::testing {

MetadataProcess MetadataProcess::start(boost::asio::io_context& io, const std::filesystem::path& dir,
                                       const std::string& script, const std::string& listen) {
  auto listening = scripted_http::parse_listen_address(listen);
  if (!listening) throw std::runtime_error(listening.error().to_string());
  const auto script_path = dir / "metadata-script.json";
  const auto port_path = dir / "metadata-port";
  const auto record_path = dir / "metadata-requests.jsonl";
  if (auto written = platform::fs::write_file(script_path, script); !written) {
    throw std::runtime_error(written.error().to_string());
  }
  platform::process::Command command({build_paths::kFakeInstanceMetadataExecutable, "--port-file", port_path.native(),
                                      "--listen", listen, "--script", script_path.native(), "--record",
                                      record_path.native()});
  auto child = platform::testing::spawn_ready(io, std::move(command));
  const auto port = platform::fs::read_file(port_path, platform::testing::kFileMaxBytes);
  if (!port) throw std::runtime_error(port.error().to_string());
  const boost::asio::ip::tcp::endpoint endpoint(listening->address(), static_cast<unsigned short>(std::stoul(*port)));
  return MetadataProcess(std::move(child), endpoint, record_path);
}

std::vector<nlohmann::json> MetadataProcess::requests() const { return read_records(record_); }

}  // namespace kelvo::fakes::instance_metadata::testing
