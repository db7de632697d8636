// LoadImage: request checks, the identity-token wait and its copy into the
// guest agent stand-in's tree, and the loader's result.
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shim/mount_sync/source_tree.hpp"
#include "shim/service/extension/pod_token.hpp"
#include "shim/service/extension/tests/extension_fixture.hpp"

namespace kelvo::shim::service::extension {
namespace {

using namespace std::chrono_literals;
using host_image::ImageLoader;
using host_image::ImageLoadError;
using host_image::ImageLoadRequest;
using host_image::LoadContext;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::request_context;
namespace fs = std::filesystem;

constexpr std::string_view kPodUid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class FakeImageLoader final : public ImageLoader {
 public:
  Awaitable<std::expected<std::string, ImageLoadError>> load_image(const LoadContext&,
                                                                   ImageLoadRequest request) override {
    requests.push_back(std::move(request));
    auto result = results.empty() ? std::expected<std::string, ImageLoadError>("loaded") : results.front();
    if (!results.empty()) results.erase(results.begin());
    co_return result;
  }

  std::vector<std::expected<std::string, ImageLoadError>> results;  // one per call, then "loaded"
  std::vector<ImageLoadRequest> requests;
};

class LoadImage : public testing::ExtensionFixture {
 protected:
  LoadImage() {
    fs::remove_all("/var/lib/kubelet");
    fs::remove_all(kElsewhere);
    extension_->clock = &clock_;
    extension_->images->loader = loader_;
    guest_root_ = host_.paths()("/guest");
    run_sandbox();
  }
  ~LoadImage() override {
    fs::remove_all("/var/lib/kubelet");
    fs::remove_all(kElsewhere);
  }

  // The guest agent stand-in anew with `script`.
  void run_sandbox(const std::string& script = "") {
    ExtensionFixture::run_sandbox(script);
    set_pod_uid(std::string(kPodUid));
  }

  void set_pod_uid(std::string pod_uid) {
    std::get<sandbox::Running>(**shim_->state->try_lock()).pod_uid = std::move(pod_uid);
  }

  static sr::LoadImageRequest request(std::string image_ref, std::vector<std::string> signatures = {},
                                      std::string uid = std::string(kPodUid), std::string ns = "k8s.io") {
    sr::LoadImageRequest load;
    load.set_image_ref(std::move(image_ref));
    load.set_sandbox_uid(std::move(uid));
    for (auto& signature : signatures) load.add_signatures(std::move(signature));
    load.set_containerd_namespace(std::move(ns));
    return load;
  }

  TtrpcResult<sr::LoadImageResponse> load(sr::LoadImageRequest load_request) {
    return run(extension_->load_image(request_context(), std::move(load_request)));
  }

  void start_load(sr::LoadImageRequest load_request, std::optional<TtrpcResult<sr::LoadImageResponse>>& into) {
    auto loading = [this, load_request = std::move(load_request), &into]() -> Awaitable<void> {
      into = co_await extension_->load_image(request_context(), load_request);
    };
    boost::asio::co_spawn(io_, std::move(loading), boost::asio::detached);
  }

  // A signed image's load, started while the token directory exists without
  // its token, once it waits on the clock.
  void start_signed_load(std::optional<TtrpcResult<sr::LoadImageResponse>>& into) {
    project_token_dir();
    sleepers_before_ = clock_.sleepers();
    start_load(request("img", {"sig"}), into);
    settle(into);
    EXPECT_FALSE(into);
  }

  // The clock moved on by `step`, then the io context run until the load has
  // ended or waits on the clock again: its look-ups run on the pool.
  void advance(std::chrono::milliseconds step, const std::optional<TtrpcResult<sr::LoadImageResponse>>& loaded) {
    clock_.advance(step);
    settle(loaded);
  }

  void settle(const std::optional<TtrpcResult<sr::LoadImageResponse>>& loaded) {
    run_until([&] { return loaded.has_value() || clock_.sleepers() > sleepers_before_; });
  }

  // Outside every pod's directory.
  static constexpr const char* kElsewhere = "/var/lib/elsewhere";

  static fs::path token_dir() { return pod_token_dir(kPodUid); }
  static void project_token_dir() { fs::create_directories(token_dir()); }
  static void project_token(const std::string& token = "jwt") { std::ofstream(pod_token_file(token_dir())) << token; }

  // The kubelet's atomic update of a projected volume: the token in the
  // dated directory `dated`, "..data" swapped over to it by a rename, the
  // token's link through "..data", and the dated directory `previous` gone.
  static void project_kubelet_token(const std::string& dated, const std::string& token,
                                    const std::string& previous = "") {
    const auto dir = token_dir();
    fs::create_directories(dir / dated);
    std::ofstream(pod_token_file(dir / dated)) << token;
    fs::create_symlink(dated, dir / "..data_tmp");
    fs::rename(dir / "..data_tmp", dir / "..data");
    const auto link = pod_token_file(dir);
    if (!fs::is_symlink(link)) fs::create_symlink(fs::path("..data") / link.filename(), link);
    if (!previous.empty()) fs::remove_all(dir / previous);
  }

  // Where the guest holds the host's absolute `path`.
  fs::path in_guest(const fs::path& path) const { return guest_root_ / path.relative_path(); }
  std::string guest_token() const {
    std::ifstream token(in_guest(pod_token_file(token_dir())));
    return std::string(std::istreambuf_iterator<char>(token), {});
  }
  // Every path the guest holds, as the host's absolute path; links and files marked.
  std::set<std::string> guest_tree() const {
    std::set<std::string> paths;
    if (!fs::exists(guest_root_)) return paths;
    for (const auto& entry : fs::recursive_directory_iterator(guest_root_)) {
      const std::string path = "/" + fs::relative(entry.path(), guest_root_).string();
      paths.insert(entry.is_symlink()        ? path + " -> " + fs::read_symlink(entry.path()).string()
                   : entry.is_regular_file() ? path + " (file)"
                                             : path);
    }
    return paths;
  }

  bool warned_starting(std::string_view prefix) const {
    return std::ranges::any_of(
        logs_.lines(), [&](const auto& line) { return line.level == Level::Warn && line.message.starts_with(prefix); });
  }

  std::map<std::string, std::string> loaded_images() { return **extension_->images->loaded.try_lock(); }

  std::size_t sleepers_before_ = 0;
  std::shared_ptr<FakeImageLoader> loader_ = std::make_shared<FakeImageLoader>();
};

TEST_F(LoadImage, ChecksTheRequestInOrderBeforeTouchingTheHost) {
  project_token_dir();
  struct Case {
    sr::LoadImageRequest request;
    Status status;
  };
  const Case cases[] = {
      {request("img", {}, "", "default"),
       Status(Code::InvalidArgument,
              R"(invalid containerd_namespace default: must be one of ["k8s.io", "tarvolk.task"])")},
      {request("", {}, "short", "tarvolk.task"),
       Status(Code::InvalidArgument, "invalid sandbox_uid: sandbox id must be at least 12 bytes (got 5)")},
      {request("", {}, "../../etc/x/y"), Status(Code::InvalidArgument, "")},
      {request(""), Status(Code::InvalidArgument, "image_ref is required")},
      {request("img", {"sig"}, "aaaaaaaaaaaaaaaaaaaa"),
       Status(Code::InvalidArgument, "invalid sandbox_uid: aaaaaaaaaaaaaaaaaaaa is not this sandbox's pod")},
  };
  for (const auto& c : cases) {
    auto reply = load(c.request);
    ASSERT_FALSE(reply) << c.request.DebugString();
    EXPECT_EQ(reply.error().status().code, c.status.code) << reply.error().to_string();
    if (!c.status.message.empty()) {
      EXPECT_EQ(reply.error().status().message, c.status.message);
    }
  }
  EXPECT_TRUE(agent_calls("WriteFile").empty());
  EXPECT_TRUE(loader_->requests.empty());

  shim_->signals.guest_dead.cancel();
  EXPECT_EQ(load(request("img", {}, "", "default")).error().status(), testing::kUnreachable);
}

TEST_F(LoadImage, RecordsTheLoadersLatestResultPerImage) {
  loader_->results = {std::string("first"), std::string("second")};
  auto first = request("registry.example/app:1", {std::string("\x00\xff sig", 6), "sig2"});
  first.set_pod_root("opaque");
  ASSERT_TRUE(load(first));
  ASSERT_TRUE(load(request("registry.example/app:1")));
  EXPECT_EQ(loaded_images(), (std::map<std::string, std::string>{{"registry.example/app:1", "second"}}));

  ASSERT_EQ(loader_->requests.size(), 2u);
  const auto& sent = loader_->requests[0];
  EXPECT_EQ(sent.signatures, (std::vector<std::string>{std::string("\x00\xff sig", 6), "sig2"}));
  EXPECT_EQ(sent.sandbox_uid, kPodUid);
  EXPECT_EQ(sent.containerd_namespace, "k8s.io");
  EXPECT_EQ(sent.extra_data, "opaque");
  EXPECT_TRUE(logged(Level::Info, "LoadImage: image_ref=registry.example/app:1 sandbox_uid=" + std::string(kPodUid) +
                                      " namespace=k8s.io"));
  // No token directory: nothing to copy.
  EXPECT_TRUE(agent_calls("WriteFile").empty());
}

TEST_F(LoadImage, LoaderFailuresLeaveNoRecord) {
  loader_->results = {std::unexpected(ImageLoadError{ImageLoadError::Kind::Resolve, "resolve image: not found"}),
                      std::unexpected(ImageLoadError{ImageLoadError::Kind::Other, "disk full"})};
  EXPECT_EQ(load(request("img")).error().status(),
            Status(Code::InvalidArgument, "load_image: resolve image: not found"));
  EXPECT_EQ(load(request("img")).error().status(), Status(Code::Internal, "load_image: disk full"));
  EXPECT_TRUE(logged(Level::Error, "LoadImage failed: disk full"));
  EXPECT_TRUE(loaded_images().empty());
}

TEST_F(LoadImage, TheKubeletsTokenLayoutReachesTheGuestAcrossALinkSwap) {
  project_kubelet_token("..2026_12_17_13_00_00.1", "jwt-1");
  ASSERT_TRUE(load(request("img")));
  EXPECT_EQ(guest_token(), "jwt-1");
  EXPECT_FALSE(logged(Level::Info, "LoadImage: waiting for pod identity token to be projected"));

  project_kubelet_token("..2026_12_17_14_00_00.2", "jwt-2", "..2026_12_17_13_00_00.1");
  ASSERT_TRUE(load(request("img")));
  EXPECT_EQ(guest_token(), "jwt-2");
  EXPECT_EQ(fs::read_symlink(in_guest(token_dir() / "..data")), "..2026_12_17_14_00_00.2");
  EXPECT_FALSE(warned_starting("LoadImage: failed to sync pod identity token"));
  EXPECT_EQ(loader_->requests.size(), 2u);
}

TEST_F(LoadImage, AWriteTheGuestRefusesIsAWarningAndTheLoadGoesOn) {
  run_sandbox(R"({"WriteFile": {"error": {"code": "PERMISSION_DENIED", "message": "read-only"}}})");
  project_kubelet_token("..2026_12_17_13_00_00.1", "jwt-1");
  ASSERT_TRUE(load(request("img")));
  EXPECT_TRUE(
      logged(Level::Warn, "LoadImage: failed to sync pod identity token: " + token_dir().string() + ": read-only"));
  EXPECT_EQ(agent_calls("WriteFile").size(), 1u) << "the pass ends at the first refusal";
  EXPECT_EQ(loader_->requests.size(), 1u);
}

TEST_F(LoadImage, TokenDirectoriesThatMayLeadOutAreRefusedNamingThePath) {
  const std::string dir = token_dir().string();
  const std::string token = pod_token_file(token_dir()).string();
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    std::string warning;  // after "LoadImage: failed to sync pod identity token: "
  };
  const Case cases[] = {
      {"the token directory is a link out of the pod's volume",
       [] {
         fs::create_directories(fs::path(kElsewhere) / "secrets");
         std::ofstream(fs::path(kElsewhere) / "secrets" / "key") << "host secret";
         fs::create_directories(token_dir().parent_path());
         fs::create_symlink(fs::path(kElsewhere) / "secrets", token_dir());
       },
       dir + ": a link to /var/lib/elsewhere/secrets, not a directory"},
      {"the projected volumes are reached through a link",
       [] {
         const fs::path projected = fs::path(kElsewhere) / "projected";
         fs::create_directories(projected / token_dir().filename());
         std::ofstream(projected / token_dir().filename() / "key") << "host secret";
         fs::create_directories(token_dir().parent_path().parent_path());
         fs::create_symlink(projected, token_dir().parent_path());
       },
       dir + ": symlink_metadata open volumes/kubernetes.io~projected/kpx-pod-identity-token: "},
      {"a token larger than one write carries",
       [] {
         project_token_dir();
         project_token();
         fs::resize_file(pod_token_file(token_dir()), mount_sync::kMaxFileBytes + 1);
       },
       dir + ": file " + token + " is larger than one WriteFile can carry"},
      {"a link that climbs with ..",
       [] {
         project_token_dir();
         fs::create_symlink("..data/../../../../../../etc/shadow", pod_token_file(token_dir()));
       },
       dir + ": link " + token + " -> ..data/../../../../../../etc/shadow may lead out of the directory"},
      {"an absolute link",
       [] {
         project_token_dir();
         fs::create_symlink("/etc/shadow", pod_token_file(token_dir()));
       },
       dir + ": link " + token + " -> /etc/shadow may lead out of the directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/var/lib/kubelet");
    fs::remove_all(kElsewhere);
    // The stand-in keeps its root open: only what is below goes.
    if (fs::exists(guest_root_)) {
      for (const auto& entry : fs::directory_iterator(guest_root_)) fs::remove_all(entry.path());
    }
    c.lay_out();
    const auto loads = loader_->requests.size();
    ASSERT_TRUE(load(request("img")));
    EXPECT_TRUE(warned_starting("LoadImage: failed to sync pod identity token: " + c.warning))
        << logs_.lines().back().message;
    EXPECT_EQ(loader_->requests.size(), loads + 1);
    // At most the token directory itself, and nothing of what lies outside.
    for (const auto& path : guest_tree()) {
      EXPECT_TRUE(path == dir || dir.starts_with(path + "/")) << path;
    }
  }
}

TEST_F(LoadImage, ASignedImageWaitsForTheTokenToAppear) {
  std::optional<TtrpcResult<sr::LoadImageResponse>> loaded;
  start_signed_load(loaded);
  advance(500ms, loaded);
  EXPECT_FALSE(loaded);
  project_token();
  advance(500ms, loaded);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(logged(Level::Info, "LoadImage: waiting for pod identity token to be projected"));
  EXPECT_FALSE(logged(Level::Warn, "LoadImage: pod identity token not projected after 30 seconds."));
  EXPECT_EQ(guest_token(), "jwt");
}

TEST_F(LoadImage, ATokenThatAppearsAfterThirtySecondsIsGivenUpOnAndCopiedByTheNextLoad) {
  std::optional<TtrpcResult<sr::LoadImageResponse>> loaded;
  start_signed_load(loaded);
  for (int step = 0; step < 59 && !loaded; ++step) advance(500ms, loaded);
  EXPECT_FALSE(loaded);
  advance(500ms, loaded);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(logged(Level::Warn, "LoadImage: pod identity token not projected after 30 seconds."));
  EXPECT_EQ(loader_->requests.size(), 1u);
  EXPECT_TRUE(fs::is_directory(in_guest(token_dir())));
  EXPECT_FALSE(fs::exists(in_guest(pod_token_file(token_dir()))));

  project_token("late");
  ASSERT_TRUE(load(request("img", {"sig"})));
  EXPECT_EQ(guest_token(), "late");
  EXPECT_EQ(loader_->requests.size(), 2u);
}

TEST_F(LoadImage, TheTokenLookUpsAreBlockingPoolWork) {
  project_token_dir();
  project_token();
  // The pool's one thread stays busy until the gate opens.
  std::promise<void> gate;
  auto busy = [opened = gate.get_future().share()] { opened.wait(); };
  boost::asio::co_spawn(io_, pool_.run(std::move(busy)), boost::asio::detached);
  std::optional<bool> found;
  auto waiting = [&]() -> Awaitable<void> {
    found = co_await wait_for_file(pool_, clock_, pod_token_file(token_dir()));
  };
  boost::asio::co_spawn(io_, std::move(waiting), boost::asio::detached);
  io_.restart();
  io_.run_for(300ms);
  EXPECT_FALSE(found);
  gate.set_value();
  run_until([&] { return found.has_value(); });
  EXPECT_EQ(found, true);
}

TEST_F(LoadImage, AnUnknownPodUidSkipsTheToken) {
  project_token_dir();
  set_pod_uid("");
  ASSERT_TRUE(load(request("img", {"sig"}, "any-valid-uid-0001")));
  EXPECT_TRUE(agent_calls("WriteFile").empty());
  EXPECT_TRUE(logged(Level::Warn, "LoadImage: pod uid of this sandbox unknown; not replicating the identity token"));
  EXPECT_FALSE(logged(Level::Info, "LoadImage: waiting for pod identity token to be projected"));
  EXPECT_EQ(loader_->requests.size(), 1u);
}

TEST_F(LoadImage, ASandboxThatDoesNotRunSkipsTheTokenWithoutAWarning) {
  project_token_dir();
  project_token();
  **shim_->state->try_lock() = sandbox::Stopped{};
  (void)load(request("img", {"sig"}));
  EXPECT_TRUE(agent_calls("WriteFile").empty());
  EXPECT_FALSE(warned_starting("LoadImage: pod uid of this sandbox unknown"));
  EXPECT_EQ(loader_->requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo::shim::service::extension
