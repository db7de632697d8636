#include "platform/testing/oci_archive.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "crypto/bindings/digest.hpp"
#include "platform/process/read.hpp"
#include "platform/testing/read_caps.hpp"
#include "platform/testing/run.hpp"

namespace kelvo::platform::testing {

namespace fs = std::filesystem;

namespace {

// Stores `content` as a blob of the OCI layout at `dir`: "sha256:<hex>" and its size.
std::pair<std::string, std::size_t> add_blob(const fs::path& dir, const std::string& content) {
  const std::string digest = crypto::bindings::digest::sha256_hex(content);
  fs::create_directories(dir / "blobs/sha256");
  std::ofstream(dir / "blobs/sha256" / digest, std::ios::binary) << content;
  return {"sha256:" + digest, content.size()};
}

// Runs tar with `args`; throws when it fails.
void tar(std::vector<std::string> args) {
  args.insert(args.begin(), "tar");
  boost::asio::io_context io;
  auto done = run(io, process::output(process::Command(std::move(args)), testing::kCommandOutputMaxBytes));
  if (!done || !done->status.success()) {
    throw std::runtime_error("tar: " + (done ? done->err : done.error().to_string()));
  }
}

}  // namespace

std::string tar_of(const fs::path& dir) {
  const fs::path archive = dir.string() + ".tar";
  tar({"-cf", archive.string(), "-C", dir.string(), "."});
  std::ifstream file(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

namespace {

// A one-layer manifest for `architecture` in the layout at `dir`: its digest and size.
std::pair<std::string, std::size_t> add_manifest(const fs::path& dir, const std::string& layer, std::string_view config,
                                                 std::string_view architecture, std::string_view layer_media_type) {
  const auto [layer_digest, layer_size] = add_blob(dir, layer);
  const auto [config_digest, config_size] = add_blob(
      dir, fmt::format(R"({{"architecture":"{}","os":"linux","config":{},)"
                       R"("rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
                       architecture, config, layer_digest));
  return add_blob(
      dir, fmt::format(R"({{"schemaVersion":2,"mediaType":"{}",)"
                       R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}","size":{}}},)"
                       R"("layers":[{{"mediaType":"{}","digest":"{}","size":{}}}]}})",
                       kOciManifest, config_digest, config_size, layer_media_type, layer_digest, layer_size));
}

// Names the document `digest` of `media_type` in the layout's index and tars the layout.
fs::path finish_archive(const fs::path& work, const fs::path& dir, std::string_view media_type,
                        const std::pair<std::string, std::size_t>& top, std::string_view name, std::string_view tag) {
  std::ofstream(dir / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::ofstream(dir / "index.json") << fmt::format(
      R"({{"schemaVersion":2,"manifests":[{{"mediaType":"{}",)"
      R"("digest":"{}","size":{},"annotations":{{"io.containerd.image.name":"{}",)"
      R"("org.opencontainers.image.ref.name":"{}"}}}}]}})",
      media_type, top.first, top.second, name, tag);
  const fs::path archive = work / "image.tar";
  tar({"-cf", archive.string(), "-C", dir.string(), "oci-layout", "index.json", "blobs"});
  return archive;
}

}  // namespace

fs::path write_oci_archive(const fs::path& work, std::string_view name, std::string_view tag,
                           const std::string& layer, std::string_view config) {
  const fs::path layout = work / "layout";
  fs::create_directories(layout);
  const auto manifest = add_manifest(layout, layer, config, "amd64", kOciLayerTar);
  return finish_archive(work, layout, kOciManifest, manifest, name, tag);
}

fs::path write_oci_index_archive(const fs::path& work, std::string_view name, std::string_view tag,
                                 const std::string& layer, std::string_view config,
                                 const std::vector<std::string>& architectures, std::string_view layer_media_type) {
  const fs::path layout = work / "layout";
  fs::create_directories(layout);
  std::string entries;
  for (const auto& architecture : architectures) {
    const auto [digest, size] = add_manifest(layout, layer, config, architecture, layer_media_type);
    entries += fmt::format(R"({}{{"mediaType":"{}","digest":"{}","size":{},)"
                           R"("platform":{{"architecture":"{}","os":"linux"}}}})",
                           entries.empty() ? "" : ",", kOciManifest, digest, size, architecture);
  }
  const auto index = add_blob(
      layout, fmt::format(R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{}]}})", kOciIndex, entries));
  return finish_archive(work, layout, kOciIndex, index, name, tag);
}

}  // namespace kelvo::platform::testing
