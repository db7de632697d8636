/*
 * Hands an image to the guest as a single file on a lent drive. The manifest is read into memory
 * for the request, while the configuration and layers go into the bundle file, whose offsets the
 * request carries along with the drive's serial. The order matters: the file must be written
 * before a drive is checked out for it, and the drive is given back before the file is unlinked.
 */
#include "platform/error/error.hpp"
#include "shim/host_image/image_bundle.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "containerd/content_read.hpp"
#include "platform/log/logger.hpp"
#include "shared-types/uuid.hpp"
#include "shim/host_image/drive_loan.hpp"
#include "shim/host_image/image_document.hpp"
#include "shim/host_image/log_target.hpp"

namespace kelvo::shim::host_image {

namespace {

namespace log = platform::log;

// Removes the bundle file on every path out of the call.
struct RemoveOnExit {
  explicit RemoveOnExit(std::filesystem::path file) : path(std::move(file)) {}
  // A copy would unlink the same path when it goes, while the original still needs the file.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // The guard exists before the file does, so the path may be missing here; unlink then just
  // fails, and its result is ignored.
  ~RemoveOnExit() { ::unlink(path.c_str()); }

  const std::filesystem::path path;
};

// Takes the manifest by value to move its text into the message. The offsets keep the order in
// which they were given.
protocol::sr::PrepareImageRequest prepare_request(const ResolvedImage& image, const ImageLoadRequest& request,
                                        std::string manifest, const std::string& serial,
                                        const std::vector<std::uint64_t>& offsets) {
  protocol::sr::PrepareImageRequest prepare;
  prepare.set_field_1(request.image_ref);
  prepare.set_field_10(serial);
  prepare.set_field_3(image.manifest_digest);
  prepare.set_field_4(std::move(manifest));
  // Called for its side effect: it creates the submessage, so the field is present with its
  // default value.
  prepare.mutable_field_5();  // the configuration, always at offset 0
  for (const auto offset : offsets) prepare.add_field_6()->set_value(offset);
  prepare.set_field_7(request.sandbox_uid);
  for (const auto& signature : request.signatures) prepare.add_field_8(signature);
  prepare.set_field_9(request.extra_data);
  return prepare;
}

}  // namespace

platform::Awaitable<platform::Result<std::string>> prepare_image_bundle(const LoadContext& load,
                                                                        const containerd::Connection& connection,
                                                                        ResolvedImage image,
                                                                        ImageLoadRequest request,
                                                                        platform::async::BlockingPool& blocking) {
  log::info(kImageLoadLogTarget, "load image blob bundle: {} layers={}", image.manifest_digest,
            image.layers.size());
  for (std::size_t i = 0; i < image.layers.size(); ++i) {
    log::info(kImageLoadLogTarget, "load image blob bundle: layer[{}] {} {}", i, image.layers[i].digest,
              image.layers[i].media_type);
  }
  auto pool = co_await running_drive_pool(load);
  if (!pool) co_return std::unexpected(std::move(pool.error()));

  auto uuid = shared_types::new_uuid_v4();
  if (!uuid) co_return std::unexpected(std::move(uuid.error()).with_context("create blob bundle"));
  // The fresh UUID keeps concurrent loads of one image from writing to the same file.
  const RemoveOnExit bundle{(*pool)->pool_dir() / fmt::format("image-bundle-{}.bin", *uuid)};
  const std::string& ns = request.containerd_namespace;
  // The resolved image carries a stated size for the configuration alone, so the manifest is held
  // to the cap only while it is read.
  auto manifest = co_await read_image_document(connection, ns, image.manifest_digest, std::nullopt);
  if (!manifest) co_return std::unexpected(manifest.error().error().with_context("create blob bundle"));
  auto offsets =
      co_await write_image_bundle(connection, ns, bundle.path, image.config_digest, image.layers, blocking);
  if (!offsets) co_return std::unexpected(std::move(offsets.error()).with_context("create blob bundle"));

  auto loan = co_await DriveLoan::checkout(*pool, bundle.path);
  if (!loan) co_return std::unexpected(std::move(loan.error()));
  // An inner coroutine, so that its early returns land here as a value. Returning from the outer
  // function instead would skip give_back, which must be awaited and so cannot be left to a
  // destructor.
  auto prepared = co_await [&]() -> platform::Awaitable<platform::Result<void>> {
    auto agent = co_await running_agent_client(load);
    if (!agent) co_return std::unexpected(std::move(agent.error()));
    const auto prepare = prepare_request(image, request, std::move(*manifest), loan->drive().serial, *offsets);
    // The context gets a count of nanoseconds: 300 s become 300000000000.
    const protocol::Context context(std::chrono::nanoseconds(kPrepareImageTimeout).count());
    auto sent = co_await agent->prepare_image(context, prepare);
    if (!sent) co_return std::unexpected(platform::Error(sent.error().to_string()).with_context("prepare_image"));
    co_return platform::Result<void>();
  }();
  // Runs before the result is looked at, so success and failure both return the drive.
  co_await loan->give_back();
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  log::info(kImageLoadLogTarget, "Image loaded: {} ({} layers)", request.image_ref, image.layers.size());
  co_return image.manifest_digest;
}

}  // namespace kelvo::shim::host_image
