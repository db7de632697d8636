// Create over a real ttrpc connection to the guest-agent and events
// stand-ins: the spec the guest receives, the call order and deadlines, what
// the Task service keeps, the event, the edge cases of the road, and the
// guest's copies of kubelet volumes, which the stand-in applies below a
// directory of its own, and the pod's disks and network volumes set up in
// the guest. Runs in a private mount namespace with a tmpfs over /var/lib,
// where the tests make the kubelet's pod directories and mount real loop
// devices.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "containerd/events/task.pb.h"
#include "mount_table/mountinfo.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/loop_device.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/test_mounts.hpp"
#include "registry/tests/table_parser.hpp"
#include "shim/csi/block_devices.hpp"
#include "shim/service/task/tests/start_fixture.hpp"
#include "shim/service/volume/tests/kubelet_volumes.hpp"
#include "shim/vm/drives/drive_pool.hpp"

namespace kelvo::shim::service::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::log::Level;
using platform::testing::LoopDevice;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::setup_volume_record;

constexpr std::string_view kPodUid = "0123456789abcdef0123";
const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kImageVolume = "/var/lib/containerd/io.containerd.grpc.v1.cri/containers/c1/volumes/0a1b";

// Every entry below `dir`: a file's mode and content, a link's target, a directory's mode.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(dir)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto relative = entry.path().lexically_relative(dir).native();
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    const auto mode = std::to_string(status.st_mode & 07777);
    if (entry.is_symlink()) {
      entries[relative] = "link " + fs::read_symlink(entry.path()).native();
    } else if (entry.is_directory()) {
      entries[relative] = "dir " + mode;
    } else {
      entries[relative] =
          "file " + mode + " " + platform::fs::read_file(entry.path(), platform::testing::kFileMaxBytes).value_or("?");
    }
  }
  return entries;
}

class CreateTask : public testing::StartFixture {
 protected:
  CreateTask() {
    // One root file system: nothing of the pod is a mount point here.
    host_.holds("/proc/self/mountinfo", "22 1 0:21 / / rw,relatime - tmpfs tmpfs rw\n");
    guest_root_ = host_.paths()("/guest");
  }
  ~CreateTask() override {
    // The pool's claims and the mounts go before their devices, the devices before the kubelet tree.
    if (drives_) set_state(sandbox::Stopped{});
    drives_.reset();
    disk_mounts_.reset();
    filesystem_disk_.reset();
    raw_disk_.reset();
    fs::remove_all("/var/lib/kubelet");
  }

  // A secret volume of the pod: files, a directory and a link.
  void make_volume() {
    fs::create_directories(volume_);
    write(volume_ / "token", "t0", 0600);
    fs::create_directories(volume_ / "nested");
    write(volume_ / "nested" / "ca.crt", "cert", 0644);
    fs::create_symlink("nested/ca.crt", volume_ / "ca.crt");
  }

  static json spec_document() {
    auto document = json::parse(R"({
      "ociVersion": "1.1.0",
      "hostname": "pod",
      "process": {
        "args": ["sh"],
        "env": ["PATH=/usr/bin", "HOME=/", "PATH=/bin"],
        "rlimits": [{"type": "RLIMIT_CORE", "hard": 0, "soft": 0}]
      },
      "linux": {"namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "mount"}]},
      "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"}],
      "annotations": {"io.kubernetes.cri.image-name": "busybox:1.36"}
    })");
    document["mounts"].push_back(
        json::parse(R"({"destination": "/data", "type": "bind", "options": ["rbind", "ro"]})"));
    document["mounts"][1]["source"] = kImageVolume;
    document["annotations"]["io.kubernetes.cri.sandbox-uid"] = std::string(kPodUid);
    return document;
  }

  // A bundle for container `id` whose config.json is `document`.
  api::CreateTaskRequest bundle(const std::string& id, const json& document = spec_document()) {
    const std::string dir = "/bundles/" + id;
    host_.holds(dir + "/config.json", document.dump());
    api::CreateTaskRequest request;
    request.set_id(id);
    request.set_bundle(host_.paths()(dir).native());
    request.set_terminal(true);
    request.set_stdout(path(id + "-out"));
    return request;
  }

  void image_loaded_by_proxy() {
    (*service_->images->loaded.try_lock())->emplace("busybox:1.36", kDigest);
    service_->images->reference_parser =
        std::make_shared<registry::testing::TableParser>(std::map<std::string, registry::testing::TableParser::Row>{
            {"busybox:1.36", registry::ImageReference{"registry.example", "library/busybox", "1.36", std::nullopt}}});
  }

  sandbox::Running& running() { return std::get<sandbox::Running>(**shim_->state->try_lock()); }

  TtrpcResult<api::CreateTaskResponse> create(api::CreateTaskRequest request, std::chrono::nanoseconds timeout = {}) {
    return run(service_->create(testing::request_context(timeout), std::move(request)));
  }

  // Sends `request` over a connection of its own and closes that connection
  // once the guest has seen a call of `method`: the request is abandoned.
  void abandon_create(api::CreateTaskRequest request, std::string_view method) {
    auto client = shim_client();
    bool answered = false;
    auto calling = [&client, &request, &answered]() -> Awaitable<void> {
      co_await client.create(protocol::Context(), request);
      answered = true;
    };
    boost::asio::co_spawn(io_, std::move(calling), boost::asio::detached);
    run_until([this, method] { return !agent_calls(method).empty(); });
    server_.reset();
    run_until([&answered] { return answered; });
    platform::testing::drain(io_);
  }

  // The agent calls that concern container `id`, by method.
  std::vector<std::string> calls_for(const std::string& id) const {
    std::vector<std::string> methods;
    for (const auto& record : agent_records()) {
      const auto& request = record["request"];
      if (request.value("container_id", "") == id || request.value("id", "") == id) methods.push_back(record["method"]);
    }
    return methods;
  }

  static void write(const fs::path& file, std::string_view content, mode_t mode) {
    ASSERT_TRUE(platform::fs::write_file(file, content));
    ::chmod(file.c_str(), mode);
  }

  api::CreateTaskRequest volume_bundle(const std::string& id) {
    auto document = json::parse(R"({
      "ociVersion": "1.1.0",
      "mounts": [{"destination": "/var/run/secrets/token", "type": "bind", "options": ["rbind", "ro"]}],
      "annotations": {}
    })");
    document["mounts"][0]["source"] = volume_.native();
    document["annotations"]["io.kubernetes.cri.sandbox-uid"] = std::string(kPodUid);
    return bundle(id, document);
  }

  fs::path guest_copy() const { return guest_root_ / volume_.relative_path(); }

  // Lets the watcher see the change and resync it.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.run_for(20ms);
      clock_.advance(50ms);
    }
  }

  const fs::path volume_ =
      fs::path("/var/lib/kubelet/pods") / std::string(kPodUid) / "volumes/kubernetes.io~secret/token";

  bool has_task_record(const std::string& id) {
    return (*service_->task_tables.records.try_lock())->contains(TaskKey(id, ""));
  }

  // The pod's volumes as kubelet leaves them: an ext4 file system on a loop
  // device, mounted at its CSI driver's staging path and bound at the pod's
  // volume directory; a raw loop device bound at its publish path; a network
  // volume whose driver reported its mount target. The running sandbox gets
  // a drive pool, its region, and the live mount table and sysfs.
  void place_pod_volumes() {
    fs::remove(host_.paths()("/proc/self/mountinfo"));
    fs::create_symlink("/proc/self/mountinfo", host_.paths()("/proc/self/mountinfo"));
    fs::create_directories(host_.paths()("/sys/dev"));
    fs::create_symlink("/sys/dev/block", host_.paths()("/sys/dev/block"));

    auto filesystem = LoopDevice::attach(host_.paths()("/filesystem.img"), 8 << 20, true);
    ASSERT_TRUE(filesystem) << filesystem.error().to_string();
    filesystem_disk_.emplace(std::move(*filesystem));
    auto raw = LoopDevice::attach(host_.paths()("/raw.img"), 1 << 20, false);
    ASSERT_TRUE(raw) << raw.error().to_string();
    raw_disk_.emplace(std::move(*raw));

    disk_mounts_.emplace();
    ASSERT_TRUE(disk_mounts_->device(filesystem_disk_->path(), kStaging, "ext4")) << std::strerror(errno);
    ASSERT_TRUE(disk_mounts_->bind(kStaging, disk_volume_)) << std::strerror(errno);
    ASSERT_TRUE(disk_mounts_->bind(raw_disk_->path(), raw_publish_)) << std::strerror(errno);
    testing::make_yrs_csi_volume(network_volume_, "fs-00000021", "10.1.2.3", false);

    fs::create_directories(host_.paths()("/pool"));
    drives_ = std::make_shared<vm::drives::DrivePool>(3, host_.paths()("/pool"), host_.paths()("/images"),
                                                      shim_->vm.backend, pool_);
    running().drive_pool = drives_;
    running().region = "us-east-1";
  }

  // Container `id` with the three volumes of place_pod_volumes.
  api::CreateTaskRequest volumes_bundle(const std::string& id) {
    auto document = json::parse(R"({"ociVersion": "1.1.0", "process": {"args": ["sh"]}, "annotations": {}})");
    document["mounts"] = json::array({
        json{{"destination", "/data"}, {"type", "bind"}, {"source", disk_volume_}, {"options", {"rbind"}}},
        json{{"destination", "/shared"}, {"type", "bind"}, {"source", network_volume_}, {"options", {"rbind"}}},
        json{{"destination", "/dev/xvda"}, {"type", "bind"}, {"source", raw_publish_}, {"options", {"bind", "ro"}}},
    });
    document["annotations"]["io.kubernetes.cri.sandbox-uid"] = std::string(kPodUid);
    return bundle(id, document);
  }

  // Container `id` with only the disk volume of place_pod_volumes.
  api::CreateTaskRequest disk_bundle(const std::string& id) {
    auto document = json::parse(R"({"ociVersion": "1.1.0", "process": {"args": ["sh"]}, "annotations": {}})");
    document["mounts"] = json::array(
        {json{{"destination", "/data"}, {"type", "bind"}, {"source", disk_volume_}, {"options", {"rbind"}}}});
    document["annotations"]["io.kubernetes.cri.sandbox-uid"] = std::string(kPodUid);
    return bundle(id, document);
  }

  TtrpcResult<api::DeleteResponse> delete_container(const std::string& id) {
    api::DeleteRequest request;
    request.set_id(id);
    return run(service_->delete_task(testing::request_context(), request));
  }

  // The guest sees a pool drive under its device's name.
  static std::string serial_of(const LoopDevice& disk) { return fs::path(disk.path()).filename(); }

  // The guest calls of container creation, each as its method and request.
  std::vector<std::pair<std::string, json>> creation_calls() const {
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& record : agent_records()) {
      const std::string method = record["method"];
      if (method == "SetupVolume" || method == "CreateContainer" || method == "Create")
        calls.emplace_back(method, record["request"]);
    }
    return calls;
  }

  static constexpr const char* kStaging = "/var/lib/kubelet/plugins/kubernetes.io/csi/kwj.csi/pv-disk/globalmount";
  const std::string disk_volume_ = testing::csi_volume_dir(kPodUid, "pv-disk");
  const std::string network_volume_ = testing::csi_volume_dir(kPodUid, "pv-net");
  const std::string raw_publish_ = std::string(csi::kRawBlockPublishDir) + "pvc-raw/" + std::string(kPodUid);
  std::optional<LoopDevice> filesystem_disk_;
  std::optional<LoopDevice> raw_disk_;
  std::optional<platform::testing::TestMounts> disk_mounts_;
  std::shared_ptr<vm::drives::DrivePool> drives_;
};

TEST_F(CreateTask, SendsTheRewrittenSpecThenContainerdsRequestUnchanged) {
  run_guest(R"({"Create": {"reply": {"pid": 4242}}})");
  running().pid_mode = runtime::v1::NODE;
  image_loaded_by_proxy();
  auto request = bundle("c1");
  auto client = shim_client();
  const auto reply = run(client.create(protocol::Context(), request));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->pid(), 4242u);

  const auto records = agent_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["method"], "CreateContainer");
  const auto& container = records[0]["request"];
  EXPECT_EQ(container["container_id"], "c1");
  EXPECT_EQ(container["image_name"], "registry.example/library/busybox@" + kDigest);
  const std::string spec_json = container["spec_json"];
  EXPECT_EQ(spec_json.find_first_of(" \n\t\r"), std::string::npos) << spec_json;
  const auto spec = json::parse(spec_json);
  EXPECT_EQ(spec["hostname"], "pod");
  EXPECT_EQ(spec["process"]["env"], json::parse(R"(["HOME=/","PATH=/bin"])"));
  const auto& rlimits = spec["process"]["rlimits"];
  EXPECT_EQ(rlimits[0], json::parse(R"({"type":"RLIMIT_CORE","hard":0,"soft":0})"));
  EXPECT_EQ(rlimits.size(), 16u);  // the spec's own, then the fifteen other host defaults
  EXPECT_TRUE(std::ranges::any_of(rlimits, [](const json& r) { return r["type"] == "RLIMIT_NOFILE"; }));
  EXPECT_EQ(spec["linux"]["namespaces"],
            json::parse(R"([{"type":"pid","path":"/proc/1/ns/pid"},{"type":"ipc"},{"type":"mount"}])"));
  EXPECT_EQ(spec["mounts"], json::parse(R"([{"destination":"/proc","type":"proc","source":"proc"}])"));

  EXPECT_EQ(records[1]["service"], "containerd.task.v2.Task");
  EXPECT_EQ(records[1]["method"], "Create");
  const auto& sent = records[1]["request"];
  EXPECT_EQ(sent["id"], "c1");
  EXPECT_EQ(sent["bundle"], request.bundle());
  EXPECT_EQ(sent["terminal"], true);
  EXPECT_EQ(sent["stdout"], request.stdout());
  EXPECT_EQ(sent["stdin"], "");
  EXPECT_EQ(sent["stderr"], "");

  EXPECT_TRUE(logged(Level::Info, "Create: image busybox:1.36 already loaded by proxy, skipping"));
  EXPECT_TRUE(logged(Level::Info,
                     "Create: dropped 1 CRI image-volume mount(s) for c1 (/data); the guest agent materializes "
                     "these from the image config"));
  EXPECT_TRUE(has_task_record("c1"));
  EXPECT_TRUE((*service_->task_tables.exit_senders.try_lock())->contains(TaskKey("c1", "")));
  EXPECT_TRUE((*service_->task_tables.exit_receivers.try_lock())->contains(TaskKey("c1", "")));
  EXPECT_TRUE(running().container_ids.contains("c1"));

  const auto published = events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "/tasks/create");
  containerd::events::TaskCreate event;
  ASSERT_TRUE(event.ParseFromString(published[0].second));
  EXPECT_EQ(event.container_id(), "c1");
  EXPECT_EQ(event.bundle(), request.bundle());
  EXPECT_EQ(event.pid(), 4242u);
  EXPECT_FALSE(event.has_io());
}

TEST_F(CreateTask, GuestCallsTakeTheRequestTimeoutUpToTwoMinutes) {
  run_guest("");
  image_loaded_by_proxy();
  const std::vector<std::pair<std::chrono::nanoseconds, std::int64_t>> cases{
      {0s, 120'000'000'000}, {30s, 30'000'000'000}, {300s, 120'000'000'000}};
  expect_forwarded_deadlines("CreateContainer", cases, [this](int n, std::chrono::nanoseconds timeout) {
    const bool created = create(bundle("c" + std::to_string(n)), timeout).has_value();
    EXPECT_EQ(agent_calls("Create").back()["timeout_ns"], agent_calls("CreateContainer").back()["timeout_ns"]);
    return created;
  });
}

TEST_F(CreateTask, AFailingPublicationLeavesTheReplyUnchanged) {
  start_events({"--fail-with", "14:events down"});
  run_sandbox(R"({"Create": {"reply": {"pid": 7}}})");
  image_loaded_by_proxy();
  const auto reply = create(bundle("c1"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->pid(), 7u);
  EXPECT_TRUE(std::ranges::any_of(logs_.lines(), [](const auto& line) {
    return line.level == Level::Error && line.message.starts_with("Failed to publish /tasks/create: ");
  }));
}

TEST_F(CreateTask, EdgeCases) {
  run_guest(R"({"Create": [{"match": {"id": "refused"}, "error": {"code": "NOT_FOUND", "message": "no rootfs"}},
                           {"reply": {"pid": 9}}]})");
  image_loaded_by_proxy();
  struct Case {
    std::string name;
    std::function<api::CreateTaskRequest()> prepare;
    std::optional<Status> status;    // the failure; none: success
    std::vector<std::string> calls;  // the agent calls made for the container, in order
    std::function<void()> check = [] {};
  };
  auto without = [](std::string_view key) {
    auto document = spec_document();
    document["annotations"].erase(std::string(key));
    return document;
  };
  const std::string missing_dir = host_.paths()("/bundles/missing").native();
  const std::vector<Case> cases{
      {"no sandbox-uid annotation: refused before any host path",
       [&] { return bundle("c-no-uid", without("io.kubernetes.cri.sandbox-uid")); },
       Status(Code::Unknown,
              "Others(\"Other: Create: spec has no io.kubernetes.cri.sandbox-uid annotation; refusing to create a "
              "container with no pod identity to authorise its host mounts against\")"),
       {}},
      {"missing config.json: the path and the OS text",
       [&] {
         api::CreateTaskRequest request;
         request.set_id("c-missing");
         request.set_bundle(missing_dir);
         return request;
       },
       Status(Code::Unknown,
              "Others(\"Other: read " + missing_dir + "/config.json: No such file or directory (os error 2)\")"),
       {}},
      {"no image annotation: empty reference, nothing loaded",
       [&] { return bundle("c-no-image", without("io.kubernetes.cri.image-name")); },
       std::nullopt,
       {"CreateContainer", "Create"},
       [&] {
         const auto record = agent_calls("CreateContainer").back();
         EXPECT_EQ(record["request"]["image_name"], "");
       }},
      {"all stdio empty: no task record",
       [&] {
         auto request = bundle("c-no-stdio");
         request.clear_stdout();
         return request;
       },
       std::nullopt,
       {"CreateContainer", "Create"},
       [&] { EXPECT_FALSE(has_task_record("c-no-stdio")); }},
      {"only stderr: a record",
       [&] {
         auto request = bundle("c-stderr");
         request.clear_stdout();
         request.set_stderr(path("err"));
         return request;
       },
       std::nullopt,
       {"CreateContainer", "Create"},
       [&] {
         ASSERT_TRUE(has_task_record("c-stderr"));
         EXPECT_EQ((*service_->task_tables.records.try_lock())->at(TaskKey("c-stderr", "")).stderr_path, path("err"));
       }},
      {"invalid container id: created, only warned, not tracked",
       [&] { return bundle("bad id"); },
       std::nullopt,
       {"CreateContainer", "Create"},
       [&] {
         EXPECT_FALSE(running().container_ids.contains("bad id"));
         EXPECT_TRUE(std::ranges::any_of(logs_.lines(), [](const auto& line) {
           return line.level == Level::Warn &&
                  line.message.starts_with("create: not tracking unparseable container id bad id: ");
         }));
       }},
      {"a guest CreateTask status keeps its code",
       [&] { return bundle("refused"); },
       Status(Code::NotFound, "no rootfs"),
       {"CreateContainer", "Create"},
       [&] { EXPECT_FALSE(running().container_ids.contains("refused")); }},
      {"an image the loader cannot load fails after the error log",
       [&] {
         auto document = spec_document();
         document["annotations"]["io.kubernetes.cri.image-name"] = "other:1";
         return bundle("c-image", document);
       },
       Status(Code::Unknown, "Others(\"Other: " + std::string(service::testing::kImageLoadRefused) + "\")"),
       {},
       [&] {
         EXPECT_TRUE(
             logged(Level::Error, "Failed to load image other:1: " + std::string(service::testing::kImageLoadRefused)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = c.prepare();
    const auto id = request.id();
    const auto reply = create(std::move(request));
    if (c.status) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().status(), *c.status);
    } else {
      EXPECT_TRUE(reply) << reply.error().to_string();
    }
    EXPECT_EQ(calls_for(id), c.calls);
    c.check();
  }
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
}

TEST_F(CreateTask, ThrottleCountdownAppliesOnceAndStaysAtZero) {
  run_guest("");
  image_loaded_by_proxy();
  running().disk_throttle_deferred = 1;
  running().pending_containers = 2;
  ASSERT_TRUE(create(bundle("c1")));
  EXPECT_EQ(running().pending_containers, 1u);
  EXPECT_FALSE(running().throttle_applied->load());
  ASSERT_TRUE(create(bundle("c2")));
  EXPECT_EQ(running().pending_containers, 0u);
  EXPECT_TRUE(running().throttle_applied->load());
  // A later container finds none left: the counter does not wrap.
  ASSERT_TRUE(create(bundle("c3")));
  EXPECT_EQ(running().pending_containers, 0u);
}

TEST_F(CreateTask, BeforeStartAndAfterTheGuestIsGone) {
  start_events();
  image_loaded_by_proxy();
  const auto before = create(bundle("c1"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().status(), testing::kNotRunning);

  run_sandbox("");
  shim_->signals.guest_dead.cancel();
  api::CreateTaskRequest request;
  request.set_id("c2");
  request.set_bundle(host_.paths()("/nowhere").native());
  const auto gone = create(request);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status(), testing::kUnreachable);
  EXPECT_TRUE(logged(Level::Info, "Create: id=c2"));
  EXPECT_TRUE(agent_records().empty());
}

TEST_F(CreateTask, AbandonedDuringCreateContainerLeavesTheTeardownTokenAlone) {
  run_guest(R"({"CreateContainer": {"do": "hang"}})");
  image_loaded_by_proxy();
  abandon_create(bundle("c1"), "CreateContainer");
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(agent_calls("Create").empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(CreateTask, GuestCopyEqualsTheHostTreeAndFollowsItsChanges) {
  make_volume();
  run_guest("");
  ASSERT_TRUE(run(service_->create(testing::request_context(), volume_bundle("c1"))));
  EXPECT_FALSE(agent_calls("WriteFile").empty());
  EXPECT_EQ(tree_of(guest_copy()), tree_of(volume_));
  // The spec keeps the copied mount: the guest holds its source as a copy.
  const auto spec = json::parse(std::string(agent_calls("CreateContainer").back()["request"]["spec_json"]));
  EXPECT_EQ(spec["mounts"][0]["source"], volume_.native());

  write(volume_ / "token", "t1", 0600);
  fs::remove(volume_ / "ca.crt");
  write(volume_ / "extra", "new", 0640);
  settle();
  EXPECT_EQ(tree_of(guest_copy()), tree_of(volume_));
  // The watcher runs until the sandbox ends.
  shim_->signals.guest_dead.cancel();
  settle();
}

TEST_F(CreateTask, AFailedCreateStopsItsWatcher) {
  make_volume();
  run_guest(R"({"Create": {"error": {"code": "NOT_FOUND", "message": "no rootfs"}}})");
  ASSERT_FALSE(run(service_->create(testing::request_context(), volume_bundle("c1"))));
  const auto written = agent_calls("WriteFile").size();
  ASSERT_GT(written, 0u);
  write(volume_ / "token", "t1", 0600);
  settle();
  EXPECT_EQ(agent_calls("WriteFile").size(), written);
}

TEST_F(CreateTask, ADiskIsMountedBeforeTheContainerAndNetworkThenRawVolumesAfterIt) {
  run_guest(R"({"Create": {"reply": {"pid": 11}}})");
  ASSERT_NO_FATAL_FAILURE(place_pod_volumes());
  auto client = shim_client();
  const auto request = volumes_bundle("c1");
  const auto reply = run(client.create(protocol::Context(), request));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->pid(), 11u);

  const auto calls = creation_calls();
  std::vector<std::string> methods;
  for (const auto& [method, sent] : calls) methods.push_back(method);
  ASSERT_EQ(methods,
            (std::vector<std::string>{"SetupVolume", "CreateContainer", "SetupVolume", "SetupVolume", "Create"}));
  EXPECT_EQ(calls[0].second, setup_volume_record({{"guest_path", "/run/csi-volumes/c1/data"},
                                                  {"kind", "VOLUME_KIND_KWJ_FILESYSTEM"},
                                                  {"disk_serial", serial_of(*filesystem_disk_)}}));
  EXPECT_EQ(calls[2].second, setup_volume_record({{"guest_path", "/run/csi-volumes/c1/shared"},
                                                  {"kind", "VOLUME_KIND_YRS"},
                                                  {"mount_target", "10.1.2.3"},
                                                  {"file_system_id", "fs-00000021"},
                                                  {"region", "us-east-1"}}));
  EXPECT_EQ(calls[3].second, setup_volume_record({{"guest_path", "/run/csi-volumes/c1/dev/xvda"},
                                                  {"read_only", true},
                                                  {"kind", "VOLUME_KIND_KWJ_BLOCK"},
                                                  {"disk_serial", serial_of(*raw_disk_)}}));
  EXPECT_EQ(calls[4].second["id"], "c1");

  // The container mounts the guest's paths; the raw device is no mount of it.
  const auto spec = json::parse(std::string(calls[1].second["spec_json"]));
  EXPECT_EQ(spec["mounts"], json::parse(R"([
    {"destination": "/data", "type": "bind", "source": "/run/csi-volumes/c1/data", "options": ["rbind"]},
    {"destination": "/shared", "type": "bind", "source": "/run/csi-volumes/c1/shared", "options": ["rbind"]}])"));
  // The host let go of the file system, and the VM holds both disks.
  EXPECT_TRUE(
      mount_table::mounts_on_device(*run(mount_table::read_mountinfo(pool_, host_.paths())), filesystem_disk_->path())
          .empty());
  EXPECT_EQ(backend_->take_attaches(),
            (std::vector<std::string>{"image_0 <- " + raw_disk_->path(), "image_1 <- " + filesystem_disk_->path()}));
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
}

TEST_F(CreateTask, ARefusedRawBlockSetupFailsTheRequestAndTheSandboxLivesOn) {
  run_guest(R"({"SetupVolume": {"match": {"kind": "VOLUME_KIND_KWJ_BLOCK"},
                                "error": {"code": "NOT_FOUND", "message": "no such disk"}}})");
  ASSERT_NO_FATAL_FAILURE(place_pod_volumes());
  const auto refused = create(volumes_bundle("c1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(),
            Status(Code::Unknown,
                   R"x(Others("Other: setup_volume: rpc status: code: NOT_FOUND message: \"no such disk\""))x"))
      << refused.error().status().message;
  std::vector<std::string> methods;
  for (const auto& [method, request] : creation_calls()) methods.push_back(method + " " + request.value("kind", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"SetupVolume VOLUME_KIND_KWJ_FILESYSTEM", "CreateContainer ",
                                               "SetupVolume VOLUME_KIND_YRS", "SetupVolume VOLUME_KIND_KWJ_BLOCK"}));
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_FALSE(has_task_record("c1"));
  EXPECT_TRUE(events().empty());
}

TEST_F(CreateTask, AbandonedWhileTheGuestMountsADiskForcesTeardown) {
  run_guest(R"({"SetupVolume": {"do": "hang"}})");
  ASSERT_NO_FATAL_FAILURE(place_pod_volumes());
  abandon_create(volumes_bundle("c1"), "SetupVolume");
  EXPECT_EQ(agent_calls("SetupVolume")[0]["request"]["kind"], "VOLUME_KIND_KWJ_FILESYSTEM");
  EXPECT_TRUE(shim_->signals.guest_dead.is_cancelled());
  EXPECT_TRUE(agent_calls("CreateContainer").empty());
  const auto later = create(volumes_bundle("c2"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().status(), testing::kUnreachable);
}

// The first Create released the host's mounts of the disk, so the mount
// table no longer leads from the volume to its device: the later Creates of
// the sandbox take the device the first one found.
TEST_F(CreateTask, ASecondContainerUsesTheDiskDeviceTheFirstOneFound) {
  run_guest(R"({"Create": {"reply": {"pid": 11}}})");
  ASSERT_NO_FATAL_FAILURE(place_pod_volumes());
  const auto first = create(disk_bundle("c1"));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(**shim_->shared_volume_devices.try_lock(),
            (std::map<std::string, std::string>{{disk_volume_, filesystem_disk_->path()}}));

  const auto second = create(disk_bundle("c2"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(logged(Level::Info, "Create: reusing sandbox guest mount /run/csi-volumes/c1/data for shared "
                                  "filesystem volume " + disk_volume_ + " (" + filesystem_disk_->path() + ")"));
  EXPECT_EQ(agent_calls("SetupVolume").size(), 1u);
  EXPECT_EQ(backend_->take_attaches(), std::vector<std::string>{"image_0 <- " + filesystem_disk_->path()});
}

TEST_F(CreateTask, AContainerRestartedAfterACrashFindsItsDiskAgain) {
  run_guest(R"({"Create": {"reply": {"pid": 11}}, "Delete": {"reply": {"pid": 11, "exit_status": 137}}})");
  ASSERT_NO_FATAL_FAILURE(place_pod_volumes());
  const auto first = create(disk_bundle("c1"));
  ASSERT_TRUE(first) << first.error().to_string();
  const auto deleted = delete_container("c1");
  ASSERT_TRUE(deleted) << deleted.error().to_string();

  const auto restarted = create(disk_bundle("c1-restarted"));
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  const auto created = agent_calls("CreateContainer");
  ASSERT_EQ(created.size(), 2u);
  const auto spec = json::parse(std::string(created[1]["request"]["spec_json"]));
  ASSERT_EQ(spec["mounts"].size(), 1u);
  EXPECT_EQ(spec["mounts"][0]["destination"], "/data");
  EXPECT_TRUE(std::string(spec["mounts"][0]["source"]).starts_with("/run/csi-volumes/")) << spec["mounts"];
  EXPECT_FALSE(shim_->signals.guest_dead.is_cancelled());
}

}  // namespace
}  // namespace kelvo::shim::service::task
