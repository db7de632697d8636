/*
 * Two thin readers of containerd content under one cap, which differ in whether the bytes are
 * checked against the digest.
 */
#include "shim/host_image/image_document.hpp"

#include <fmt/format.h>

#include "containerd/content_read.hpp"
#include "registry/documents.hpp"

namespace kelvo::shim::host_image {

platform::Awaitable<containerd::Result<std::string>> read_image_document(const containerd::Connection& connection,
                                                                         std::string_view ns, std::string_view digest,
                                                                         std::optional<std::uint64_t> stated_size) {
  // A stated size equal to the cap passes. The size is only the descriptor's claim and may be
  // absent, so the read below is capped as well.
  if (stated_size && *stated_size > registry::kMaxDocumentBytes) {
    co_return std::unexpected(containerd::Error(platform::Error(fmt::format(
        "{} states {} bytes, above the {}-byte document cap", digest, *stated_size, registry::kMaxDocumentBytes))));
  }
  co_return co_await containerd::read_capped_content(connection, ns, digest, registry::kMaxDocumentBytes);
}

platform::Awaitable<containerd::Result<std::string>> read_verified_image_document(
    const containerd::Connection& connection, std::string_view ns, std::string_view digest) {
  // Meant for callers that must rely on the content matching its digest; read_image_document does
  // not ask for that check.
  co_return co_await containerd::read_verified_content(connection, ns, digest, registry::kMaxDocumentBytes);
}

}  // namespace kelvo::shim::host_image
