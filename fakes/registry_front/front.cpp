#include "fakes/registry_front/front.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "fakes/registry_front/token_issuer.hpp"
#include "fakes/registry_front/upstream.hpp"
#include "fakes/scripted_http/request_loop.hpp"

namespace kelvo::fakes::registry_front {

namespace {

namespace http = boost::beast::http;
using scripted_http::Fault;
using scripted_http::Request;
using scripted_http::Response;

constexpr std::string_view kApiPrefix = "/v2/";

struct Shared {
  Shared(Script script_in, boost::asio::ip::tcp::endpoint upstream_in, std::shared_ptr<Recorder> recorder_in)
      : script(std::move(script_in)), upstream(upstream_in), recorder(std::move(recorder_in)), tokens(script) {}

  Script script;
  boost::asio::ip::tcp::endpoint upstream;
  std::shared_ptr<Recorder> recorder;
  TokenIssuer tokens;
};

nlohmann::ordered_json field_or_null(const Request& request, http::field field) {
  const auto found = request.find(field);
  if (found == request.end()) return nullptr;
  return std::string(found->value());
}

void record(const Shared& shared, std::string_view listener, const Request& request, std::optional<unsigned> status) {
  if (!shared.recorder) return;
  nlohmann::ordered_json line;
  line["listener"] = listener;
  line["method"] = std::string(request.method_string());
  line["target"] = std::string(request.target());
  line["accept"] = field_or_null(request, http::field::accept);
  line["authorization"] = field_or_null(request, http::field::authorization);
  line["body"] = request.body().empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(request.body());
  line["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  if (auto written = shared.recorder->record(json_line(line)); !written) {
    fmt::print(stderr, "fake-registry-front: record: {}\n", written.error().to_string());
  }
}

// The repository of an API path ("/v2/<repository>/manifests/..."); empty for the API root.
std::string repository_of(std::string_view path) {
  const auto rest = path.substr(kApiPrefix.size());
  std::size_t end = std::string_view::npos;
  for (const std::string_view kind : {"/manifests/", "/blobs/", "/tags/", "/referrers/"}) {
    const auto at = rest.rfind(kind);
    if (at != std::string_view::npos && (end == std::string_view::npos || at > end)) end = at;
  }
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

Response unauthorized(const Shared& shared, const Request& request, const std::string& repository) {
  Response response(http::status::unauthorized, 11);
  response.keep_alive(request.keep_alive());
  auto challenge = fmt::format(R"(Bearer realm="{}",service="{}")", shared.script.realm, shared.script.service);
  if (!repository.empty()) challenge += fmt::format(R"(,scope="repository:{}:pull")", repository);
  response.set(http::field::www_authenticate, challenge);
  response.set(http::field::content_type, "application/json");
  response.body() = R"({"errors":[{"code":"UNAUTHORIZED","message":"authentication required"}]})";
  response.prepare_payload();
  return response;
}

Response not_found(const Request& request) {
  Response response(http::status::not_found, 11);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

platform::Awaitable<Response> answer(Shared& shared, bool checks_tokens, const Request& request) {
  const std::string_view target = request.target();
  const auto path = target.substr(0, target.find('?'));
  if (checks_tokens && path == kTokenPath) co_return shared.tokens.answer(request);
  if (!path.starts_with(kApiPrefix)) co_return not_found(request);
  if (checks_tokens) {
    const auto repository = repository_of(path);
    const auto authorization = request.find(http::field::authorization);
    if (authorization == request.end() || !shared.tokens.authorizes(authorization->value(), repository)) {
      co_return unauthorized(shared, request, repository);
    }
  }
  co_return co_await forward(request, shared.upstream);
}

std::shared_ptr<const scripted_http::Handler> listener_handler(std::shared_ptr<Shared> shared, std::string name) {
  auto handler = std::make_shared<scripted_http::Handler>();
  const bool checks_tokens = name == "front";
  // Faults are the front's; the storage host serves plainly.
  handler->fault = [shared, checks_tokens](const Request& request) {
    return checks_tokens ? shared->script.faults.next(request.target()) : std::nullopt;
  };
  handler->answer = [shared, checks_tokens](const Request& request,
                                            const std::optional<Fault>& fault) -> platform::Awaitable<Response> {
    // A scripted status answers alone, with none of the real answer's header fields.
    Response response(http::status::ok, 11);
    response.keep_alive(request.keep_alive());
    if (!fault || !fault->status) response = co_await answer(*shared, checks_tokens, request);
    if (fault) scripted_http::apply_answer_fault(*fault, response);
    co_return response;
  };
  handler->record = [shared, name](const Request& request, std::int64_t, std::optional<unsigned> status) {
    record(*shared, name, request, status);
  };
  return handler;
}

}  // namespace

void start_serving(boost::asio::ip::tcp::acceptor front, boost::asio::ip::tcp::acceptor second,
                   boost::asio::ip::tcp::endpoint upstream, Script script, std::shared_ptr<Recorder> recorder) {
  auto shared = std::make_shared<Shared>(std::move(script), upstream, std::move(recorder));
  scripted_http::start_serving(std::move(front), listener_handler(shared, "front"));
  scripted_http::start_serving(std::move(second), listener_handler(shared, "second"));
}

}  // namespace kelvo::fakes::registry_front
