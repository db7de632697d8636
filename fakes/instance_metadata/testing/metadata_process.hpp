#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/process/child.hpp"

namespace kelvo::fakes::instance_metadata::testing {

// fake-instance-metadata as a child process of a test, killed with this value.
class MetadataProcess {
 public:
  // Starts fake-instance-metadata with `script` (the JSON text of its
  // --script file), its files in `dir`, listening on `listen` (its --listen),
  // and returns once it serves. Throws on failure.
  static MetadataProcess start(boost::asio::io_context& io, const std::filesystem::path& dir,
                               const std::string& script, const std::string& listen = "127.0.0.1:0");

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // The requests recorded so far, each before its answer went out.
  std::vector<nlohmann::json> requests() const;

 private:
  MetadataProcess(platform::process::Child child, boost::asio::ip::tcp::endpoint endpoint,
                  std::filesystem::path record)
      : child_(std::move(child)), endpoint_(endpoint), record_(std::move(record)) {}

  platform::process::Child child_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::filesystem::path record_;
};

}  // namespace kelvo::fakes::instance_metadata::testing
