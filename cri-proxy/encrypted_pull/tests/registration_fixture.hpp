#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "containerd/connection.hpp"
#include "containerd/tests/call_recorder.hpp"
#include "platform/async/blocking_pool.hpp"
#include "platform/testing/containerd_fixture.hpp"
#include "platform/testing/private_registry.hpp"
#include "platform/testing/run.hpp"
#include "registry/manifest.hpp"

namespace kelvo::cri_proxy::encrypted_pull::testing {

inline constexpr std::string_view kEncryptedLayer = "application/vnd.oci.image.layer.v1.tar+gzip+encrypted";
inline constexpr std::string_view kPlainLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// An image pushed to the test registry with the tag "1", and the manifest a pull fetches of it.
struct PushedImage {
  std::string reference;  // "127.0.0.1:<port>/<repository>", no tag
  std::string config;
  std::shared_ptr<const registry::FetchedManifest> fetched;
};

// One private containerd and one registry for a whole suite: both take
// seconds to start. Each test pushes images of its own.
class RegistrationPeers : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // The same peers with containerd in `mode`, for a suite's own SetUpTestSuite.
  static void set_up_peers(platform::testing::PrivateContainerd::Mode mode);

  template <class T>
  static T run(platform::Awaitable<T> work) {
    return platform::testing::run(peers_->io, std::move(work), std::chrono::seconds(60));
  }
  static const containerd::Connection& connection() { return *peers_->connection; }
  static containerd::testing::CallRecorder& recorder() { return peers_->recorder; }
  static platform::testing::PrivateRegistry& upstream() { return *peers_->registry; }
  // containerd's root, state and configuration.
  static const std::filesystem::path& containerd_dir() { return peers_->containerd->dir(); }
  static const platform::testing::PrivateContainerd& containerd() { return *peers_->containerd; }
  // `ctr -n k8s.io <args...>`: its stdout; fails the test when ctr fails.
  static std::string ctr(std::vector<std::string> args);

  // Pushes an image named after `seed` to `repository`, with one layer of
  // each of `layer_types`; its configuration goes into containerd too when `store_config`.
  static PushedImage push_image(const std::string& repository, const std::string& seed,
                                const std::vector<std::string>& layer_types, bool store_config = true,
                                std::string_view architecture = "arm64");
  // An index tagged "1" in `repository` over a linux/arm64 and a
  // linux/amd64 image of `layers` layers whose media type alone says they
  // are encrypted. Only the arm64 configuration goes into containerd: a pull
  // on this amd64 host stores the other itself. Returns the arm64 image.
  static PushedImage push_encrypted_index(const std::string& repository, const std::string& seed, int layers);
  // The same with `layers` layers whose media type alone says they are encrypted.
  static PushedImage push_encrypted_image(const std::string& repository, const std::string& seed, int layers,
                                          bool store_config = true);
  // Creates the lease `id`, with no labels.
  static void create_lease(const std::string& id);

 private:
  struct Peers {
    boost::asio::io_context io;
    platform::async::BlockingPool pool{1};
    containerd::testing::CallRecorder recorder;
    std::unique_ptr<platform::testing::PrivateContainerd> containerd;
    std::optional<containerd::Connection> connection;
    std::unique_ptr<platform::testing::PrivateRegistry> registry;
  };
  static Peers* peers_;
};

}  // namespace kelvo::cri_proxy::encrypted_pull::testing
