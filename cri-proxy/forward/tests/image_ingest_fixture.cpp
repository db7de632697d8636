#include "cri-proxy/forward/tests/image_ingest_fixture.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "containerd/content_ingest.hpp"
#include "containerd/image_digest.hpp"
#include "containerd/images.hpp"
#include "containerd/request_metadata.hpp"
#include "containerd/services/containers/v1/containers.grpc.pb.h"
#include "containerd/tests/fixture.hpp"
#include "platform/http/connector.hpp"
#include "registry/reference_forms.hpp"

namespace kelvo::cri_proxy::forward::testing {

namespace {

using Json = nlohmann::ordered_json;
namespace containers = ::containerd::services::containers::v1;

}  // namespace

void ImageIngestTest::create_container(const std::string& id, const std::string& spec) {
  const auto stub = containers::Containers::NewStub(connection().channel());
  ::grpc::ClientContext context;
  context.AddMetadata("containerd-namespace", std::string(containerd::kK8sNamespace));
  containers::CreateContainerRequest request;
  request.mutable_container()->set_id(id);
  request.mutable_container()->mutable_runtime()->set_name("io.containerd.runc.v2");
  request.mutable_container()->mutable_spec()->set_type_url("types.containerd.io/opencontainers/runtime-spec/1/Spec");
  request.mutable_container()->mutable_spec()->set_value(spec);
  containers::CreateContainerResponse response;
  const auto status = stub->Create(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
}

std::string ImageIngestTest::spec_with(const std::map<std::string, std::string>& annotations) {
  return Json{{"ociVersion", "1.0.2"}, {"process", {{"args", {"sh"}}}}, {"annotations", annotations}}.dump();
}

std::string ImageIngestTest::spec_of(const std::string& image, const std::string& sandbox_id,
                                     const std::string& sandbox_uid) {
  return spec_with({{"io.kubernetes.cri.image-name", image},
                    {"io.kubernetes.cri.sandbox-id", sandbox_id},
                    {"io.kubernetes.cri.sandbox-uid", sandbox_uid}});
}

std::string ImageIngestTest::store_blob(std::string_view blob) {
  const std::string digest = containerd::sha256_digest(blob);
  auto written = run(containerd::write_blob(connection(), containerd::testing::kTestLease, digest, blob));
  EXPECT_TRUE(written) << written.error().to_string();
  return digest;
}

void ImageIngestTest::create_image(const std::string& name, const std::string& media_type, const std::string& digest,
                                   std::uint64_t size, const std::map<std::string, std::string>& labels) {
  auto normal = registry::normalize_image_reference(*registry::standard_reference_parser(), name);
  ASSERT_TRUE(normal) << normal.error().to_string();
  ::containerd::services::images::v1::Image image;
  image.set_name(*normal);
  image.mutable_labels()->insert(labels.begin(), labels.end());
  image.mutable_target()->set_media_type(media_type);
  image.mutable_target()->set_digest(digest);
  image.mutable_target()->set_size(static_cast<std::int64_t>(size));
  auto created =
      run(containerd::create_image(connection(), containerd::kK8sNamespace, containerd::testing::kTestLease, image));
  ASSERT_TRUE(created) << created.error().to_string();
}

ImageIngestTest::StoredImage ImageIngestTest::push_stored_image(const std::string& repository, int layers) {
  const std::vector<std::string> types(static_cast<std::size_t>(layers), std::string(encrypted_pull::testing::kPlainLayer));
  auto pushed = push_image(repository, repository, types);
  store_blob(pushed.fetched->bytes);
  // As containerd's own pull labels a manifest: its config and layers stay while the image does.
  std::vector<std::string> label{"content", "label", pushed.fetched->digest,
                                 "containerd.io/gc.ref.content.config=" + pushed.fetched->config_digest};
  for (std::size_t i = 0; i < pushed.fetched->layers.size(); ++i) {
    label.push_back(fmt::format("containerd.io/gc.ref.content.l.{}={}", i, pushed.fetched->layers[i].digest));
  }
  ctr(label);
  const std::string reference = pushed.reference + ":1";
  create_image(reference, kOciManifestType, pushed.fetched->digest, pushed.fetched->bytes.size());
  return {reference, std::move(pushed)};
}

void ImageIngestTest::sign(const std::string& repository, const std::string& digest,
                           const std::vector<std::string>& envelopes) {
  // The subject's size goes unread by the fetch.
  auto signed_manifest = upstream().push_signatures(repository, {kOciManifestType, digest, 1}, envelopes);
  ASSERT_TRUE(signed_manifest) << signed_manifest.error().to_string();
}

platform::http::Connectors ImageIngestTest::loopback() {
  const auto tcp = platform::http::tcp_connector();
  return platform::http::Connectors(tcp, tcp);
}

ImageIngestPeers ImageIngestTest::peers(SandboxMap sandbox_map, std::shared_ptr<SignatureCache> cache) {
  return ImageIngestPeers(connection(), std::move(sandbox_map), std::move(cache), nullptr,
                          encrypted_pull::RegistryAccess(platform::async::real_clock(), loopback()));
}

}  // namespace kelvo::cri_proxy::forward::testing
