/*
 * Serves the ttrpc Forward method by decoding each request, writing it to the recorder as one line
 * and then giving a fixed answer, and parses the text form of that answer. One recorder is shared
 * by all calls.
 */
#include "fakes/events_server/events_service.hpp"

#include <charconv>
#include <string>

#include "containerd/services/ttrpc/events/v1/events.pb.h"
#include "fakes/command_line/status_code.hpp"

namespace kelvo::fakes::events_server {

namespace {

using platform::ttrpc::Code;
using platform::ttrpc::HandlerResult;
using platform::ttrpc::RequestContext;
using platform::ttrpc::Status;

// The recorder, the answer and the request are taken by value, so the coroutine holds its own
// across suspension; `context` is a reference and must outlive it.
platform::Awaitable<HandlerResult<std::string>> forward(std::shared_ptr<Recorder> recorder, Status answer,
                                                        const RequestContext& context, std::string request) {
  containerd::services::events::ttrpc::v1::ForwardRequest decoded;
  if (!decoded.ParseFromString(request)) {
    co_return std::unexpected(Status(Code::InvalidArgument, "decode ForwardRequest"));
  }
  const auto line = record_line(decoded.envelope(), context.metadata, context.timeout);
  // Recorded before answering, so a caller that has its reply, even a scripted failure, finds the
  // line written.
  if (auto recorded = recorder->record(line); !recorded) {
    co_return std::unexpected(Status(Code::Internal, "record: " + recorded.error().to_string()));
  }
  if (!answer.ok()) co_return std::unexpected(std::move(answer));
  co_return std::string();  // google.protobuf.Empty
}

}  // namespace

platform::ttrpc::Service events_service(std::shared_ptr<Recorder> recorder, Status answer) {
  return platform::ttrpc::Service(std::string(kEventsService))
      .unary("Forward", [recorder = std::move(recorder), answer = std::move(answer)](const RequestContext& context,
                                                                                     std::string request) {
        return forward(recorder, answer, context, std::move(request));
      });
}

platform::Result<Status> parse_status(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(platform::Error("expected CODE:MESSAGE"));
  const std::string_view code_text = text.substr(0, colon);
  std::int32_t code = -1;
  const auto [end, error] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  // Text that is not a number to its last character is tried as a name, so "14x" is not read as
  // 14. An unknown name gives -1, which the check below rejects along with 0, the OK code.
  if (error != std::errc() || end != code_text.data() + code_text.size()) {
    code = status_code_named(code_text).value_or(-1);
  }
  if (code <= 0) return std::unexpected(platform::Error("not a failing status code: " + std::string(code_text)));
  Status status;
  status.code = code;
  status.message = std::string(text.substr(colon + 1));
  return status;
}

}  // namespace kelvo::fakes::events_server
