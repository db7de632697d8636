// LoadImage: request checks, the identity-token wait and copy, and the loader's result.
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shim/service/extension/pod_token.hpp"
#include "shim/service/extension/tests/extension_fixture.hpp"

namespace kelvo::shim::service::extension {
namespace {

using namespace std::chrono_literals;
using host_image::ImageLoader;
using host_image::ImageLoadError;
using host_image::ImageLoadRequest;
using host_image::LoadContext;
using host_image::unavailable_image_loader;
using platform::log::Level;
using platform::ttrpc::Code;
using platform::ttrpc::Status;
using testing::request_context;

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

class FakeTokenReplicator final : public TokenReplicator {
 public:
  platform::Result<std::filesystem::path> pod_root(std::string_view pod_uid) override {
    roots.emplace_back(pod_uid);
    if (root_error) return std::unexpected(platform::Error(*root_error));
    return std::filesystem::path("/pods") / pod_uid;
  }

  Awaitable<platform::Result<void>> sync_pass(std::filesystem::path root, std::filesystem::path directory) override {
    passes.emplace_back(std::move(root), std::move(directory));
    if (pass_error) co_return std::unexpected(platform::Error(*pass_error));
    co_return platform::Result<void>{};
  }

  std::optional<std::string> root_error, pass_error;
  std::vector<std::string> roots;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> passes;
};

class LoadImage : public testing::ExtensionFixture {
 protected:
  LoadImage() {
    extension_->host_paths = host_.paths();
    extension_->clock = &clock_;
    extension_->images->loader = loader_;
    extension_->token_replicator = replicator_;
    run_sandbox();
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

  std::filesystem::path token_dir() const { return pod_token_dir(host_.paths(), kPodUid); }
  void project_token_dir() const { std::filesystem::create_directories(token_dir()); }
  void project_token() const { std::ofstream(pod_token_file(token_dir())) << "jwt"; }

  std::map<std::string, std::string> loaded_images() { return **extension_->images->loaded.try_lock(); }

  std::size_t sleepers_before_ = 0;
  std::shared_ptr<FakeImageLoader> loader_ = std::make_shared<FakeImageLoader>();
  std::shared_ptr<FakeTokenReplicator> replicator_ = std::make_shared<FakeTokenReplicator>();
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
  EXPECT_TRUE(replicator_->roots.empty());
  EXPECT_TRUE(replicator_->passes.empty());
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
  EXPECT_TRUE(replicator_->roots.empty());
}

TEST_F(LoadImage, LoaderFailuresLeaveNoRecord) {
  loader_->results = {std::unexpected(ImageLoadError{ImageLoadError::Kind::Resolve, "resolve image: not found"}),
                      std::unexpected(ImageLoadError{ImageLoadError::Kind::Other, "disk full"})};
  EXPECT_EQ(load(request("img")).error().status(),
            Status(Code::InvalidArgument, "load_image: resolve image: not found"));
  EXPECT_EQ(load(request("img")).error().status(), Status(Code::Internal, "load_image: disk full"));
  EXPECT_TRUE(logged(Level::Error, "LoadImage failed: disk full"));
  EXPECT_TRUE(loaded_images().empty());

  extension_->images->loader = unavailable_image_loader();
  EXPECT_EQ(load(request("img")).error().status(),
            Status(Code::Internal, "load_image: image loading is not available in this build"));
}

TEST_F(LoadImage, CopiesAPresentTokenDirectoryWithoutWaitingForUnsignedImages) {
  project_token_dir();
  replicator_->pass_error = "guest write failed";
  ASSERT_TRUE(load(request("img")));
  EXPECT_EQ(replicator_->roots, std::vector<std::string>{std::string(kPodUid)});
  ASSERT_EQ(replicator_->passes.size(), 1u);
  EXPECT_EQ(replicator_->passes[0].first, std::filesystem::path("/pods") / kPodUid);
  EXPECT_EQ(replicator_->passes[0].second, token_dir());
  EXPECT_TRUE(logged(Level::Warn, "LoadImage: failed to sync pod identity token: guest write failed"));
  EXPECT_FALSE(logged(Level::Info, "LoadImage: waiting for pod identity token to be projected"));
  EXPECT_EQ(loader_->requests.size(), 1u);

  replicator_->root_error = "no pod root";
  EXPECT_EQ(load(request("img")).error().status(), Status(Code::InvalidArgument, "invalid pod_root: no pod root"));
  EXPECT_EQ(loader_->requests.size(), 1u);
}

TEST_F(LoadImage, ThisBuildsTokenReplicationRefusesPlainlyAndTheLoadGoesOn) {
  extension_->token_replicator = unavailable_token_replicator(host_.paths());
  project_token_dir();
  ASSERT_TRUE(load(request("img")));
  EXPECT_TRUE(logged(Level::Warn,
                     "LoadImage: failed to sync pod identity token: token replication is not available in this build"));
  EXPECT_EQ(loader_->requests.size(), 1u);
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
  EXPECT_EQ(replicator_->passes.size(), 1u);
}

TEST_F(LoadImage, ATokenThatNeverAppearsIsGivenUpAfterThirtySeconds) {
  std::optional<TtrpcResult<sr::LoadImageResponse>> loaded;
  start_signed_load(loaded);
  for (int step = 0; step < 59 && !loaded; ++step) advance(500ms, loaded);
  EXPECT_FALSE(loaded);
  advance(500ms, loaded);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(logged(Level::Warn, "LoadImage: pod identity token not projected after 30 seconds."));
  EXPECT_EQ(loader_->requests.size(), 1u);
  EXPECT_EQ(replicator_->passes.size(), 1u);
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
  EXPECT_TRUE(replicator_->roots.empty());
  EXPECT_TRUE(logged(Level::Warn, "LoadImage: pod uid of this sandbox unknown; not replicating the identity token"));
  EXPECT_FALSE(logged(Level::Info, "LoadImage: waiting for pod identity token to be projected"));
  EXPECT_EQ(loader_->requests.size(), 1u);
}

}  // namespace
}  // namespace kelvo::shim::service::extension
