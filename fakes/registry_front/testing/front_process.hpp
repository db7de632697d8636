#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "platform/process/child.hpp"

namespace kelvo::fakes::registry_front::testing {

// fake-registry-front as a child process of a test, killed with this value.
class RegistryFrontProcess {
 public:
  // Starts fake-registry-front before `upstream` with `script` (the JSON
  // text of its --script file), its files in `dir`, and returns once it
  // serves. Throws on failure.
  static RegistryFrontProcess start(boost::asio::io_context& io, const std::filesystem::path& dir,
                                    boost::asio::ip::tcp::endpoint upstream, const std::string& script = "{}");

  // The token-checking listener on 127.0.0.1 and the storage host on 127.0.0.2.
  boost::asio::ip::tcp::endpoint front() const { return front_; }
  boost::asio::ip::tcp::endpoint second() const { return second_; }
  // The requests recorded so far, each before its answer went out.
  std::vector<nlohmann::json> requests() const;

 private:
  RegistryFrontProcess(platform::process::Child child, boost::asio::ip::tcp::endpoint front,
                       boost::asio::ip::tcp::endpoint second, std::filesystem::path record)
      : child_(std::move(child)), front_(front), second_(second), record_(std::move(record)) {}

  platform::process::Child child_;
  boost::asio::ip::tcp::endpoint front_;
  boost::asio::ip::tcp::endpoint second_;
  std::filesystem::path record_;
};

}  // namespace kelvo::fakes::registry_front::testing
