#include "fakes/instance_metadata/server.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "fakes/scripted_http/request_loop.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::fakes::instance_metadata {

namespace {

namespace http = boost::beast::http;
using scripted_http::Fault;
using scripted_http::Request;
using scripted_http::Response;

struct Shared {
  Script script;
  std::shared_ptr<Recorder> recorder;
  // On the server's one thread:
  unsigned tokens = 0;
  std::vector<std::string> issued;
  std::vector<std::string> revoked;
  std::uint64_t requests = 0;
  std::map<std::string, std::size_t> statuses_played;
};

nlohmann::ordered_json header_or_null(const Request& request, std::string_view name) {
  const auto field = request.find(name);
  return field == request.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::string(field->value()));
}

// The next scripted status of `path`, if any is left.
std::optional<unsigned> next_status(Shared& shared, const std::string& path) {
  const auto sequence = shared.script.statuses.find(path);
  if (sequence == shared.script.statuses.end()) return std::nullopt;
  std::size_t& played = shared.statuses_played[path];
  if (played >= sequence->second.size()) return std::nullopt;
  return sequence->second[played++];
}

bool token_valid(const Shared& shared, std::string_view token) {
  return std::ranges::find(shared.issued, token) != shared.issued.end() &&
         std::ranges::find(shared.revoked, token) == shared.revoked.end();
}

void answer_token(Shared& shared, const Request& request, const std::optional<Fault>& fault, Response& response) {
  if (fault && fault->status) {
    scripted_http::apply_answer_fault(*fault, response);
    return;
  }
  response.body() = fault && fault->body ? *fault->body : fmt::format("token-{}", ++shared.tokens);
  shared.issued.push_back(response.body());
  const std::optional<std::string> ttl =
      shared.script.token_ttl ? *shared.script.token_ttl : std::optional<std::string>(request[kTokenTtlHeader]);
  if (ttl) response.set(kTokenTtlHeader, *ttl);
  response.prepare_payload();
}

void record(const Shared& shared, const Request& request, std::int64_t arrival, std::optional<unsigned> status) {
  if (!shared.recorder) return;
  nlohmann::ordered_json line;
  line["method"] = std::string(request.method_string());
  line["path"] = std::string(request.target());
  const auto token = request.find(kTokenHeader);
  line["token"] = token == request.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::string(token->value()));
  line["ttl"] = header_or_null(request, kTokenTtlHeader);
  line["user_agent"] = header_or_null(request, "user-agent");
  line["vrx_user_agent"] = header_or_null(request, "x-vrx-user-agent");
  line["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  line["arrival_ns"] = arrival;
  line["finish_ns"] = scripted_http::steady_ns();
  if (auto written = shared.recorder->record(json_line(line)); !written) {
    fmt::print(stderr, "fake-instance-metadata: record: {}\n", written.error().to_string());
  }
}

Response answer(Shared& shared, const Request& request, const std::optional<Fault>& fault) {
  Response response;
  response.version(11);
  response.keep_alive(request.keep_alive());
  const std::string path(request.target());
  if (++shared.requests == shared.script.revoke_at) shared.revoked = shared.issued;
  auto status = http::status::ok;
  if (path == kTokenPath) {
    if (request.method() != http::verb::put) {
      status = http::status::method_not_allowed;
    } else if (request.find(kTokenTtlHeader) == request.end()) {
      status = http::status::bad_request;
    } else {
      answer_token(shared, request, fault, response);
      return response;
    }
  } else if (request.method() != http::verb::get) {
    status = http::status::method_not_allowed;
  } else if (const auto token = request.find(kTokenHeader); token == request.end() || !token_valid(shared, token->value())) {
    status = http::status::unauthorized;
  } else if (const auto scripted = next_status(shared, path)) {
    status = static_cast<http::status>(*scripted);
  } else if (fault && (fault->status || fault->body || fault->invalid_utf8)) {
    scripted_http::apply_answer_fault(*fault, response);
    return response;
  } else if (const auto document = shared.script.documents.find(path); document != shared.script.documents.end()) {
    response.body() = document->second;
  } else {
    status = http::status::not_found;
  }
  response.result(status);
  response.prepare_payload();
  return response;
}

}  // namespace

platform::Result<Script> read_script(const std::string& json) {
  auto document = platform::json::parse_strict(json);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->is_object()) return std::unexpected(platform::Error("the script is an object"));
  Script script;
  if (const auto documents = document->find("documents"); documents != document->end()) {
    for (const auto& [path, text] : documents->items()) {
      if (!text.is_string()) return std::unexpected(platform::Error("document " + path + " is not a string"));
      script.documents[path] = text.get<std::string>();
    }
  }
  if (const auto faults = document->find("faults"); faults != document->end()) {
    auto read = scripted_http::FaultScript::read(*faults);
    if (!read) return std::unexpected(std::move(read.error()));
    script.faults = std::move(*read);
  }
  if (const auto ttl = document->find("token_ttl"); ttl != document->end()) {
    if (!ttl->is_null() && !ttl->is_string()) return std::unexpected(platform::Error("token_ttl is a string or null"));
    script.token_ttl = ttl->is_null() ? std::nullopt : std::optional<std::string>(ttl->get<std::string>());
  }
  if (const auto statuses = document->find("statuses"); statuses != document->end()) {
    for (const auto& [path, sequence] : statuses->items()) {
      if (!sequence.is_array()) return std::unexpected(platform::Error("statuses of " + path + " are a list"));
      for (const auto& status : sequence) {
        if (!status.is_number_unsigned() || status.get<unsigned>() < 100 || status.get<unsigned>() > 599) {
          return std::unexpected(platform::Error("statuses of " + path + " are HTTP statuses"));
        }
        script.statuses[path].push_back(status.get<unsigned>());
      }
    }
  }
  if (const auto revoke_at = document->find("revoke_at"); revoke_at != document->end()) {
    if (!revoke_at->is_number_unsigned()) return std::unexpected(platform::Error("revoke_at is a request number"));
    script.revoke_at = revoke_at->get<std::uint64_t>();
  }
  return script;
}

void start_serving(boost::asio::ip::tcp::acceptor acceptor, Script script, std::shared_ptr<Recorder> recorder) {
  auto shared = std::make_shared<Shared>();
  shared->script = std::move(script);
  shared->recorder = std::move(recorder);
  auto handler = std::make_shared<scripted_http::Handler>();
  handler->fault = [shared](const Request& request) {
    return shared->script.faults.next(request.target());
  };
  handler->answer = [shared](const Request& request, const std::optional<Fault>& fault) -> platform::Awaitable<Response> {
    co_return answer(*shared, request, fault);
  };
  handler->record = [shared](const Request& request, std::int64_t arrival, std::optional<unsigned> status) {
    record(*shared, request, arrival, status);
  };
  scripted_http::start_serving(std::move(acceptor), std::move(handler));
}

}  // namespace kelvo::fakes::instance_metadata
