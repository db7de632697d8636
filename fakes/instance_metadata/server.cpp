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
  unsigned tokens = 0;
  std::vector<std::string> issued;  // on the server's one thread
};

void record(const Shared& shared, const Request& request, std::int64_t arrival, std::optional<unsigned> status) {
  if (!shared.recorder) return;
  nlohmann::ordered_json line;
  line["method"] = std::string(request.method_string());
  line["path"] = std::string(request.target());
  const auto token = request.find(kTokenHeader);
  line["token"] = token == request.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::string(token->value()));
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
  auto status = http::status::ok;
  if (path == kTokenPath) {
    if (request.method() != http::verb::put) {
      status = http::status::method_not_allowed;
    } else if (request.find(kTokenTtlHeader) == request.end()) {
      status = http::status::bad_request;
    } else {
      response.body() = fmt::format("token-{}", ++shared.tokens);
      shared.issued.push_back(response.body());
    }
  } else if (request.method() != http::verb::get) {
    status = http::status::method_not_allowed;
  } else if (const auto token = request.find(kTokenHeader);
             token == request.end() || std::ranges::find(shared.issued, token->value()) == shared.issued.end()) {
    status = http::status::unauthorized;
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
