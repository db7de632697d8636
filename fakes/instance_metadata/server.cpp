#include "fakes/instance_metadata/server.hpp"

#include <atomic>
#include <cstdio>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "platform/async/asio.hpp"
#include "platform/json/strict.hpp"

namespace kelvo::fakes::instance_metadata {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Shared {
  Script script;
  std::shared_ptr<Recorder> recorder;
  std::atomic<unsigned> tokens{0};
  std::vector<std::string> issued;  // on the server's one thread
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void record(Shared& shared, const Request& request, std::int64_t arrival, std::optional<unsigned> status) {
  if (!shared.recorder) return;
  nlohmann::ordered_json line;
  line["method"] = std::string(request.method_string());
  line["path"] = std::string(request.target());
  const auto token = request.find(kTokenHeader);
  line["token"] = token == request.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(std::string(token->value()));
  line["status"] = status ? nlohmann::ordered_json(*status) : nlohmann::ordered_json();
  line["arrival_ns"] = arrival;
  line["finish_ns"] = steady_ns();
  if (auto written = shared.recorder->record(json_line(line)); !written) {
    fmt::print(stderr, "fake-instance-metadata: record: {}\n", written.error().to_string());
  }
}

Response answer(Shared& shared, const Request& request) {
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
             token == request.end() ||
             std::find(shared.issued.begin(), shared.issued.end(), token->value()) == shared.issued.end()) {
    status = http::status::unauthorized;
  } else if (const auto fault = shared.script.faults.find(path);
             fault != shared.script.faults.end() && fault->second.status) {
    status = static_cast<http::status>(*fault->second.status);
  } else if (fault != shared.script.faults.end() && fault->second.invalid_utf8) {
    response.body() = "\xff\xfe-not-utf8";
  } else if (const auto document = shared.script.documents.find(path); document != shared.script.documents.end()) {
    response.body() = document->second;
  } else {
    status = http::status::not_found;
  }
  response.result(status);
  response.prepare_payload();
  return response;
}

platform::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    Request request;
    boost::system::error_code ec;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::int64_t arrival = steady_ns();
    const auto found = shared->script.faults.find(std::string(request.target()));
    const Fault fault = found == shared->script.faults.end() ? Fault{} : found->second;
    if (fault.delay.count() > 0) {
      asio::steady_timer timer(socket.get_executor(), fault.delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (fault.hang) {
      record(*shared, request, arrival, std::nullopt);
      asio::steady_timer forever(socket.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    if (fault.drop) {
      record(*shared, request, arrival, std::nullopt);
      co_return;
    }
    auto response = answer(*shared, request);
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    record(*shared, request, arrival, response.result_int());
    if (ec || !request.keep_alive()) co_return;
  }
}

platform::Awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<Shared> shared) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), shared), asio::detached);
  }
}

platform::Result<Fault> read_fault(const nlohmann::json& object) {
  if (!object.is_object()) return std::unexpected(platform::Error("a fault is an object"));
  Fault fault;
  try {
    if (object.contains("status")) fault.status = object.at("status").get<unsigned>();
    if (object.contains("delay_ms")) fault.delay = std::chrono::milliseconds(object.at("delay_ms").get<unsigned>());
    fault.hang = object.value("hang", false);
    fault.drop = object.value("drop", false);
    fault.invalid_utf8 = object.value("invalid_utf8", false);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(platform::Error(std::string("fault: ") + error.what()));
  }
  return fault;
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
    for (const auto& [path, object] : faults->items()) {
      auto fault = read_fault(object);
      if (!fault) return std::unexpected(std::move(fault.error()));
      script.faults[path] = *fault;
    }
  }
  return script;
}

void start_serving(tcp::acceptor acceptor, Script script, std::shared_ptr<Recorder> recorder) {
  auto shared = std::make_shared<Shared>();
  shared->script = std::move(script);
  shared->recorder = std::move(recorder);
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(shared)), asio::detached);
}

}  // namespace kelvo::fakes::instance_metadata
