/*
 * Answers gRPC calls generically from a script and keeps a record of them. Each incoming call gets
 * its own reactor, which copies the script for its method when it is created, reads one request,
 * waits out any delay, then sends events, a reply or a bare status. The reactor reports to the
 * shared service once when its request has been read and once when the call ends, and both reports
 * wake waiters on the same condition variable. A script must therefore be set before the call it
 * is meant for starts.
 */
#include "fakes/cri_server/scripted_cri.hpp"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/alarm.h>

#include "apis/cri_methods.hpp"
#include "cri/runtime/v1/api.pb.h"
#include "fakes/cri_server/unix_server.hpp"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::fakes::cri_server {

namespace {

namespace pb = google::protobuf;

// The request type of the method at `path` ("/runtime.v1.RuntimeService/Version"); nullptr when unknown.
const pb::Descriptor* request_type(const std::string& path) {
  if (path.size() < 2) return nullptr;
  std::string name = path.substr(1);
  const auto slash = name.find('/');
  if (slash == std::string::npos) return nullptr;
  // The lookup takes a fully dotted name, so "/runtime.v1.RuntimeService/Version" becomes
  // "runtime.v1.RuntimeService.Version".
  name[slash] = '.';
  const auto* method = apis::find_cri_method(name);
  return method == nullptr ? nullptr : method->input_type();
}

// A message may arrive split over several slices, so they are joined in order. A buffer that
// cannot be dumped gives an empty string.
std::string bytes_of(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// A method that cannot be looked up gives an empty string, not "{}", so the two stay
// distinguishable in the record.
std::string request_json(const std::string& path, const std::string& bytes) {
  const pb::Descriptor* type = request_type(path);
  if (type == nullptr) return {};
  std::unique_ptr<pb::Message> request(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
  request->ParsePartialFromString(bytes);
  pb::util::JsonPrintOptions options;
  // Without this, scalar fields at their default value would be left out of the recorded JSON.
  options.always_print_primitive_fields = true;
  std::string json;
  (void)pb::util::MessageToJsonString(*request, &json, options);
  return json;
}

::grpc::ByteBuffer buffer_of(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

// A varint carries seven bits per byte: 127 takes one byte, 128 takes two and 16384 takes three.
std::size_t varint_size(std::size_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

std::string padded_message(std::size_t size) {
  // Field 15, length-delimited: unknown to every CRI reply this pads.
  constexpr char kTag = (15 << 3) | 2;
  std::size_t payload = size - 2;
  while (payload > 0 && 1 + varint_size(payload) + payload > size) --payload;
  std::string out(1, kTag);
  // Writes the length as a varint, low seven bits first, with the high bit set on every byte but
  // the last: 197 becomes 0xC5 0x01.
  for (std::size_t value = payload; ; value >>= 7) {
    if (value < 0x80) {
      out += static_cast<char>(value);
      break;
    }
    out += static_cast<char>((value & 0x7f) | 0x80);
  }
  out.append(payload, 'x');
  return out;
}

// One call: reads the request, waits the delay, writes events or the reply,
// finishes with the scripted status.
class ScriptedCri::Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(ScriptedCri& owner, ::grpc::GenericCallbackServerContext& context)
      : owner_(owner), context_(context), script_(owner.script_for(context.method())) {
    record_.method = context.method();
    for (const auto& [name, value] : context.client_metadata()) {
      record_.metadata.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    // gRPC reports a call without a deadline as the largest time point; deadline_left then stays
    // unset instead of holding a huge number.
    if (context.deadline() != std::chrono::system_clock::time_point::max()) {
      record_.deadline_left = std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline() -
                                                                                    std::chrono::system_clock::now());
    }
    // The read starts last because OnReadDone may run on another thread at once, and it uses the
    // record filled in above.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
    record_.request_json = request_json(record_.method, bytes_of(request_));
    // Reported before the delay starts, so a test can wait for the request and then act, for
    // example cancel, while the call is still pending.
    owner_.request_arrived(record_.method);
    if (script_.delay.count() > 0) {
      alarm_.Set(std::chrono::system_clock::now() + script_.delay, [this](bool fired) {
        // The alarm also runs this callback when it is cancelled, with `fired` false; OnCancel
        // ends the call in that case.
        if (fired) answer();
      });
      return;
    }
    answer();
  }

  // Chains the events, as gRPC allows one write at a time. With three events scripted, the counter
  // goes 1, 2, 3: the first two completions send event-1 and event-2, the third finishes with the
  // scripted status.
  void OnWriteDone(bool ok) override {
    if (ok && ++events_sent_ < script_.events) return write_event();
    finish(ok ? script_.status : ::grpc::Status::CANCELLED);
  }

  void OnCancel() override {
    {
      // The lock is limited to this block because finish() takes the same mutex, which is not
      // recursive. The flag is set first so that the copy finish() records carries it.
      std::lock_guard lock(mutex_);
      record_.cancelled = true;
    }
    alarm_.Cancel();
    finish(::grpc::Status::CANCELLED);
  }

  void OnDone() override { delete this; }

 private:
  // Metadata is added before the first write or finish, since the headers go out with it. Events
  // take precedence over a reply, a failing status replaces the reply, and `reply_size` wins over
  // `reply`.
  void answer() {
    for (const auto& [name, value] : script_.headers) context_.AddInitialMetadata(name, value);
    for (const auto& [name, value] : script_.trailers) context_.AddTrailingMetadata(name, value);
    if (script_.events > 0) return write_event();
    if (!script_.status.ok()) return finish(script_.status);
    reply_ = buffer_of(script_.reply_size ? padded_message(*script_.reply_size) : script_.reply);
    // gRPC accepts one finishing operation per call. Checking `finished_` under the mutex, as
    // finish() does, settles a race between this reply and a cancel: whichever comes first records
    // and ends the call.
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    owner_.record(record_);
    StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  void write_event() {
    runtime::v1::ContainerEventResponse event;
    event.set_container_id("event-" + std::to_string(events_sent_));
    reply_ = buffer_of(event.SerializeAsString());
    StartWrite(&reply_);
  }

  // The call is on record before its caller can see it end, so that a test
  // that has its answer finds it there.
  void finish(const ::grpc::Status& status) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    owner_.record(record_);
    Finish(status);
  }

  ScriptedCri& owner_;
  ::grpc::GenericCallbackServerContext& context_;
  // A copy, so scripting the method again does not change a call already running.
  const MethodScript script_;
  ::grpc::ByteBuffer request_;
  ::grpc::ByteBuffer reply_;
  ::grpc::Alarm alarm_;
  int events_sent_ = 0;
  std::mutex mutex_;
  bool finished_ = false;
  RecordedCall record_;
};

void ScriptedCri::script(const std::string& method, MethodScript script) {
  std::lock_guard lock(mutex_);
  scripts_[method] = std::move(script);
}

MethodScript ScriptedCri::script_for(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(method);
  return found == scripts_.end() ? MethodScript{} : found->second;
}

std::vector<RecordedCall> ScriptedCri::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool ScriptedCri::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Counts ended calls, not arrived ones. The predicate is also checked before waiting, so calls
  // that ended earlier count, and the result is false if the limit passes first.
  return recorded_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

bool ScriptedCri::wait_for_request(const std::string& method, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, limit, [&] { return std::ranges::find(requests_, method) != requests_.end(); });
}

void ScriptedCri::request_arrived(const std::string& method) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(method);
  }
  recorded_.notify_all();
}

void ScriptedCri::record(RecordedCall call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  recorded_.notify_all();
}

::grpc::ServerGenericBidiReactor* ScriptedCri::CreateReactor(::grpc::GenericCallbackServerContext* context) {
  // The reactor owns itself and is freed in OnDone, after gRPC has finished with it.
  return new Call(*this, *context);
}

platform::Result<std::unique_ptr<::grpc::Server>> serve_stand_in(const std::filesystem::path& path,
                                                                 ScriptedCri& stand_in) {
  return serve_unix(path, [&stand_in](::grpc::ServerBuilder& builder) {
    builder.SetMaxSendMessageSize(platform::grpc::kTransportMessageLimit);
    // The generic service receives calls by path, so no CRI method needs a handler of its own. The
    // builder keeps only the pointer.
    builder.RegisterCallbackGenericService(&stand_in);
  });
}

}  // namespace kelvo::fakes::cri_server
