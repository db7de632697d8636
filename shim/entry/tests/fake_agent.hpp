#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "fakes/guest_agent/agent.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::shim::entry::testing {

// The guest agent stand-in, serving on `socket` from the test's io_context
// as `script` (its JSON script) says and recording into `record`.
class FakeAgent {
 public:
  FakeAgent(boost::asio::io_context& io, const std::filesystem::path& socket, std::filesystem::path record,
            std::string_view script)
      : record_(std::move(record)) {
    std::shared_ptr<fakes::guest_agent::Script> parsed = fakes::guest_agent::Script::parse(script).value();
    platform::ttrpc::Acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(socket.native()));
    fakes::guest_agent::start_agent(std::move(acceptor), std::move(parsed),
                                    std::make_shared<fakes::guest_agent::Controls>(),
                                    fakes::Recorder::open(record_).value());
  }

  // The arguments of every DebugExec call so far, each as "command arg...".
  std::vector<std::string> debug_execs() const {
    std::vector<std::string> calls;
    std::istringstream lines(platform::fs::read_file(record_, platform::testing::kFileMaxBytes).value());
    for (std::string line; std::getline(lines, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record.at("method") != "DebugExec") continue;
      std::string call = record.at("request").at("command");
      for (const auto& arg : record.at("request").at("args")) call += " " + arg.get<std::string>();
      calls.push_back(std::move(call));
    }
    return calls;
  }

 private:
  std::filesystem::path record_;
};

}  // namespace kelvo::shim::entry::testing
