#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "fakes/recording/recorder.hpp"
#include "fakes/scripted_http/fault.hpp"
#include "platform/error/error.hpp"

// The instance metadata service: a session token from
// PUT "/latest/api/token", then GETs of documents that carry it.
namespace kelvo::fakes::instance_metadata {

inline constexpr std::string_view kTokenPath = "/latest/api/token";
inline constexpr std::string_view kTokenTtlHeader = "x-qiz-vx9-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenHeader = "x-qiz-vx9-metadata-token";

// What the stand-in serves: documents by path and faults by path. A fault's
// answer (status, body, invalid UTF-8) replaces a document only for a request
// that carries a session token; on the token path it replaces the token (a
// status answers alone, without the lifetime header).
struct Script {
  std::map<std::string, std::string> documents;
  scripted_http::FaultScript faults;
  // The lifetime header of token answers: the requested value when unset,
  // this text when set, none when set to nothing.
  std::optional<std::optional<std::string>> token_ttl;
  // Statuses the first requests of a path get, in turn, before its document.
  std::map<std::string, std::vector<unsigned>> statuses;
  // From this request on (counting every request from 1), every token issued
  // before it is refused with 401.
  std::optional<std::uint64_t> revoke_at;
};

// The script of a JSON file:
//   {"documents": {"/latest/meta-data/mac": "0e:..."},
//    "faults": {"/path": {"status": 500, "delay_ms": 200, "hang": true, "drop": true, "invalid_utf8": true}},
//    "token_ttl": "60" (or null), "statuses": {"/path": [500, 500]}, "revoke_at": 3}
// (faults as fakes/scripted_http/fault.hpp reads them)
platform::Result<Script> read_script(const std::string& json);

// Serves `script` on `acceptor` until the process ends. Each request is
// recorded on `recorder` (when there is one) as a line with its method, path,
// token header, requested token lifetime, "user-agent" and "x-vrx-user-agent"
// headers (each null when absent), status (null when none was sent) and the
// arrival and finish times in nanoseconds of the steady clock.
void start_serving(boost::asio::ip::tcp::acceptor acceptor, Script script, std::shared_ptr<Recorder> recorder);

}  // namespace kelvo::fakes::instance_metadata
