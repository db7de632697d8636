// The compressor host images are built with. Not every mkfs.erofs has the
// preferred one (Debian 12's has no zstd), so the first build finds out with
// a trial and falls back once, for the life of the process.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/guarded.hpp"
#include "platform/error/error.hpp"

namespace kelvo::shim::host_image {

class ErofsCompressor {
 public:
  // Builds something small with the compressor given; success means mkfs.erofs has it.
  using Trial = std::function<platform::Awaitable<platform::Result<void>>(const std::string& compressor)>;

  // Without a fallback `preferred` is used as it is, untried.
  ErofsCompressor(std::string preferred, std::optional<std::string> fallback)
      : preferred_(std::move(preferred)), fallback_(std::move(fallback)) {}

  // The "-z" argument. The first call tries `preferred` with `trial`; when the
  // trial fails it warns once and every call gets the fallback.
  platform::Awaitable<std::string> choose(Trial trial);

 private:
  const std::string preferred_;
  const std::optional<std::string> fallback_;
  platform::async::Guarded<std::optional<std::string>> chosen_;
};

}  // namespace kelvo::shim::host_image
