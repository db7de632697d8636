#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "platform/error/error.hpp"

// What an HTTP stand-in does to a request's answer when its script says so.
namespace kelvo::fakes::scripted_http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Fault {
  // The answer itself.
  std::optional<unsigned> status;       // answer with this status and only the scripted body
  std::optional<std::string> body;      // answer with this body
  std::map<std::string, std::string> headers;  // set (or add) these header fields
  bool invalid_utf8 = false;            // answer with bytes that are not UTF-8
  bool chunked = false;                 // send the body chunked, its length unannounced
  // When and how it goes out.
  std::chrono::milliseconds delay{0};   // answer only after this long
  bool hang = false;                    // never answer
  bool drop = false;                    // close the connection without an answer
  std::optional<std::uint64_t> content_length;  // announce this length whatever the body holds
  std::chrono::milliseconds drip{0};    // send the body a byte at a time, this long apart
  std::optional<std::uint64_t> cut_after;    // close the connection after this many body bytes
  std::optional<std::uint64_t> stall_after;  // go silent, connection open, after this many body bytes
  std::optional<std::uint64_t> times;   // play only for the first this many requests it matches

  // Whether the body goes out otherwise than as one well-formed write.
  bool shapes_transmission() const {
    return content_length || drip.count() > 0 || cut_after || stall_after;
  }
};

// A fault from its JSON object:
//   {"status": 500, "body": "...", "headers": {"Content-Type": "..."}, "invalid_utf8": true, "chunked": true,
//    "delay_ms": 200, "hang": true, "drop": true, "content_length": 10, "drip_ms": 5,
//    "cut_after": 3, "stall_after": 3, "times": 1}
platform::Result<Fault> read_fault(const nlohmann::json& object);

// Faults by request target, each played as often as its `times` allows.
// Used on the stand-in's one thread.
class FaultScript {
 public:
  // From a JSON object of target -> fault.
  static platform::Result<FaultScript> read(const nlohmann::json& object);

  // The fault for `target`, keyed by the whole target or else by its path
  // without the query; counts the use.
  std::optional<Fault> next(std::string_view target);

  // Every fault's header values, rewritten (the stand-in fills in its addresses).
  template <class Rewrite>
  void rewrite_headers(Rewrite rewrite) {
    for (auto& [target, entry] : entries_) {
      for (auto& [name, value] : entry.fault.headers) value = rewrite(value);
    }
  }

 private:
  struct Entry {
    Fault fault;
    std::uint64_t used = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// `response` with the fault's status, body and header fields.
void apply_answer_fault(const Fault& fault, Response& response);

}  // namespace kelvo::fakes::scripted_http
