// Writes one image bundle from a containerd's content store, then prints
// this process's peak resident memory in KiB (VmHWM) and the bytes that the
// thread running the io context passed to write calls. A process of its own,
// so that both are the bundle path's alone:
//   host-image-bundle-writer <containerd socket> <bundle path> <config digest> <layer digest> <layer size>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "containerd/connection.hpp"
#include "containerd/request_metadata.hpp"
#include "platform/testing/run.hpp"
#include "platform/testing/thread_io.hpp"
#include "shim/host_image/bundle_file.hpp"

namespace {

std::string peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::to_string(std::stoull(line.substr(6)));
  }
  return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <socket> <bundle> <config digest> <layer digest> <layer size>\n", argv[0]);
    return 2;
  }
  boost::asio::io_context io;
  platform::async::BlockingPool blocking(1);
  auto connection = platform::testing::run(io, containerd::Connection::connect(blocking, argv[1]));
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().to_string().c_str());
    return 1;
  }
  std::vector<shim::host_image::BundleLayer> layers;
  layers.emplace_back(argv[4], "application/vnd.oci.image.layer.v1.tar", std::stoull(argv[5]));
  auto written = platform::testing::run(
      io,
      shim::host_image::write_image_bundle(*connection, std::string(containerd::kK8sNamespace), argv[2], argv[3],
                                           std::move(layers), blocking),
      std::chrono::minutes(5));
  if (!written) {
    std::fprintf(stderr, "write bundle: %s\n", written.error().to_string().c_str());
    return 1;
  }
  const auto written_here = platform::testing::thread_written_bytes();
  std::printf("%s %s\n", peak_resident_kib().c_str(), std::to_string(written_here).c_str());
  return 0;
}
