// Network file-system volumes of a running sandbox driven through Create:
// the resolver reads a hosts file of the test's own (bind-mounted over
// /etc/hosts in the program's private mount namespace, nsswitch files only).
#pragma once

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async/spawn.hpp"
#include "platform/fs/files.hpp"
#include "shim/service/task/tests/start_fixture.hpp"
#include "shim/service/volume/mount_targets.hpp"
#include "shim/service/volume/tests/kubelet_volumes.hpp"
#include "shim/service/volume/yrs_volumes.hpp"

namespace kelvo::shim::service::task {

inline constexpr std::string_view kYrsPodUid = "0123456789abcdef0123";
inline constexpr std::string_view kRegion = "us-east-1";
inline constexpr std::string_view kZone = "use1-az1";

// The resolver's view: these names only, files only. IPv6 is listed first.
inline constexpr std::string_view kHosts =
    "::1 use1-az1.fs-00000001.yrs.us-east-1.qizcloud.com\n"
    "127.0.0.1 use1-az1.fs-00000001.yrs.us-east-1.qizcloud.com\n"
    "::1 use1-az1.fs-00000002.yrs.us-east-1.qizcloud.com\n"
    "192.0.2.3 fs-00000003.yrs.us-east-1.qizcloud.com\n"
    "192.0.2.4 use1-az1.fs-00000004.tesselfiles.us-east-1.on.qiz\n";

// Bind-mounts `content` over `target` for the life of the value.
class BoundFile {
 public:
  BoundFile(const std::filesystem::path& file, std::string_view content, std::string target)
      : target_(std::move(target)) {
    if (!platform::fs::write_file(file, content)) throw std::runtime_error("write " + file.native());
    if (::mount(file.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error(platform::Error::from_errno("bind-mount over " + target_, errno).to_string());
    }
  }
  BoundFile(const BoundFile&) = delete;
  BoundFile& operator=(const BoundFile&) = delete;
  ~BoundFile() { ::umount2(target_.c_str(), MNT_DETACH); }

 private:
  std::string target_;
};

class YrsVolumes : public testing::StartFixture {
 protected:
  // `extra_hosts`: lines the resolver finds besides kHosts.
  explicit YrsVolumes(std::string_view extra_hosts = {})
      : hosts_(host_.paths()("/hosts"), std::string(kHosts) + std::string(extra_hosts), "/etc/hosts") {}

  // A volume of file system `n` (fs-0000000n), its host source a plain directory.
  csi::YrsVolume volume(int n, csi::YrsVolumeKind kind = csi::YrsVolumeKind::Yrs) {
    const auto source = host_.paths()(fmt::format("/pod/volumes/v{}/mount", n));
    std::filesystem::create_directories(source);
    csi::YrsVolume made;
    made.source = source.native();
    made.destination = fmt::format("/data{}", n);
    made.file_system_id = fmt::format("fs-{:08}", n);
    made.kind = kind;
    return made;
  }

  void place(std::optional<std::string> region, std::optional<std::string> zone) {
    auto& running = std::get<sandbox::Running>(**shim_->state->try_lock());
    running.region = std::move(region);
    running.zone_id = std::move(zone);
  }

  ServiceResult<void> queue(const std::string& container, std::vector<csi::YrsVolume> volumes) {
    volume::YrsVolumeRuntime runtime{service_->yrs_volumes, shim_->state, shim_->signals.guest_dead, pool_, clock_};
    return run(volume::queue_yrs_volumes(std::move(runtime), volume::YrsVolumeRequest(container, queue_, rewrites_),
                                         std::move(volumes)));
  }

  // Resolves `volume`, moving the test's clock on while the fallback waits on it.
  platform::Result<std::string> resolve(volume::MountTargetResolver resolver, csi::YrsVolume volume,
                                        std::optional<std::string> zone) {
    std::optional<platform::Result<std::string>> resolved;
    auto work = [&]() -> platform::Awaitable<void> {
      resolved = co_await resolver.resolve(volume, std::string(kRegion), zone);
    };
    platform::async::CancellationToken token;
    const auto sleeping = clock_.sleepers();
    platform::async::spawn(io_.get_executor(), token, "resolve", std::move(work));
    // A slow listing and its time limit both sleep on the clock.
    run_until([&] { return resolved.has_value() || clock_.sleepers() >= sleeping + 2; });
    if (!resolved) clock_.advance(volume::kMountTargetListingTimeout);
    run_until([&] { return resolved.has_value(); });
    return std::move(*resolved);
  }

  // A network volume of the pod for Create: its CSI mount directory and the driver's metadata.
  struct PodVolume {
    std::string destination;
    std::string file_system_id;
    bool cert_auth;
    std::string mount_target_ip = "10.1.2.3";  // the driver's; empty: none reported
  };

  // Creates container `id` with `volumes`, as their driver reported them.
  TtrpcResult<api::CreateTaskResponse> create(const std::string& id, const std::vector<PodVolume>& volumes) {
    auto document = nlohmann::json::parse(R"({"ociVersion": "1.1.0", "mounts": [], "annotations": {}})");
    document["annotations"]["io.kubernetes.cri.sandbox-uid"] = std::string(kYrsPodUid);
    for (const auto& volume : volumes) {
      const auto source = testing::csi_volume_dir(kYrsPodUid, id + "-" + volume.file_system_id);
      testing::make_yrs_csi_volume(source, volume.file_system_id, volume.mount_target_ip, volume.cert_auth);
      document["mounts"].push_back(nlohmann::json{
          {"destination", volume.destination}, {"type", "bind"}, {"source", source}, {"options", {"rbind"}}});
    }
    host_.holds("/bundles/" + id + "/config.json", document.dump());
    // One root file system: nothing of the pod is a mount point here.
    host_.holds("/proc/self/mountinfo", "22 1 0:21 / / rw,relatime - tmpfs tmpfs rw\n");
    api::CreateTaskRequest request;
    request.set_id(id);
    request.set_bundle(host_.paths()("/bundles/" + id).native());
    return run(service_->create(testing::request_context(), std::move(request)));
  }

  // Whether a record from the `from`-th on holds `text`.
  bool logged_since(std::size_t from, std::string_view text) const {
    const auto lines = logs_.lines();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(),
                       [&](const auto& line) { return line.message.find(text) != std::string::npos; });
  }

  std::vector<nlohmann::json> setups() const {
    std::vector<nlohmann::json> requests;
    for (auto& call : agent_calls("SetupVolume")) requests.push_back(call["request"]);
    return requests;
  }

  std::size_t stream_openings() const {
    std::size_t count = 0;
    for (const auto& record : agent_records())
      count += record["method"] == "StreamYrsCerts" && record.contains("opened");
    return count;
  }

  ~YrsVolumes() override { std::filesystem::remove_all("/var/lib/kubelet"); }

  BoundFile hosts_;
  BoundFile nsswitch_{host_.paths()("/nsswitch.conf"), "hosts: files\n", "/etc/nsswitch.conf"};
  volume::VolumeSetupQueue queue_;
  csi::VolumeMountRewrites rewrites_;
};

}  // namespace kelvo::shim::service::task
