#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "fakes/recording/recorder.hpp"
#include "platform/error/error.hpp"

// The instance metadata service: a session token from
// PUT "/latest/api/token", then GETs of documents that carry it.
namespace kelvo::fakes::instance_metadata {

inline constexpr std::string_view kTokenPath = "/latest/api/token";
inline constexpr std::string_view kTokenTtlHeader = "x-qiz-vx9-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenHeader = "x-qiz-vx9-metadata-token";

// What a path does instead of answering with its document.
struct Fault {
  std::optional<unsigned> status;  // answer with this status and no document
  std::chrono::milliseconds delay{0};  // answer only after this long
  bool hang = false;  // never answer
  bool drop = false;  // close the connection without an answer
  bool invalid_utf8 = false;  // answer with bytes that are not UTF-8
};

// What the stand-in serves: documents by path and faults by path.
struct Script {
  std::map<std::string, std::string> documents;
  std::map<std::string, Fault> faults;
};

// The script of a JSON file:
//   {"documents": {"/latest/meta-data/mac": "0e:..."},
//    "faults": {"/path": {"status": 500, "delay_ms": 200, "hang": true, "drop": true, "invalid_utf8": true}}}
platform::Result<Script> read_script(const std::string& json);

// Serves `script` on `acceptor` until the process ends. Each request is
// recorded on `recorder` (when there is one) as a line with its method, path,
// token header (null when absent), status (null when none was sent) and the
// arrival and finish times in nanoseconds of the steady clock.
void start_serving(boost::asio::ip::tcp::acceptor acceptor, Script script, std::shared_ptr<Recorder> recorder);

}  // namespace kelvo::fakes::instance_metadata
