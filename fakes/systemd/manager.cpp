/*
 * Serves two Manager methods on a D-Bus connection through one shared callback. serve opens the
 * recorder, connects, registers the method table and requests the service name; only then does it
 * call ready and loop over processing and waiting until an error ends it. Calls reach answer
 * through Manager::on_call, which records them before it stalls, delays, fails or replies. All of
 * this runs on the thread that called serve, so the job counter needs no lock.
 */
#include "fakes/systemd/manager.hpp"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "fakes/recording/recorder.hpp"
#include "fakes/systemd/record.hpp"

namespace kelvo::fakes::systemd {

namespace {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// sd-bus reports failure as a negative errno, so the sign is flipped first: -2 becomes 2, ENOENT.
platform::Error manager_bus_failure(std::string_view what, int result) {
  return platform::Error::os(-result).with_context(std::string(what));
}

class Manager {
 public:
  Manager(std::shared_ptr<Recorder> record, const ManagerOptions& options)
      : record_(std::move(record)), fail_with_(options.fail_with), delay_(options.delay), hang_(options.hang) {}

  // sd-bus passes back the pointer given at registration, here the Manager that lives in serve.
  static int on_call(sd_bus_message* call, void* self, sd_bus_error* error) {
    return static_cast<Manager*>(self)->answer(call, error);
  }

 private:
  int answer(sd_bus_message* call, sd_bus_error* error) {
    auto line = record_line(call);
    if (!line) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, line.error().to_string().c_str());
    // Recorded ahead of the hang, the delay and the scripted error, so calls that get no job path
    // leave a line too.
    if (auto written = record_->record(*line); !written) {
      return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, written.error().to_string().c_str());
    }
    // The stand-in serves one call at a time: a hang stalls every later one too, as a stuck systemd does.
    while (hang_) ::pause();
    std::this_thread::sleep_for(delay_);
    if (fail_with_) return sd_bus_error_set(error, fail_with_->name.c_str(), fail_with_->message.c_str());
    // Counts up from zero before use, so the first path ends in /job/1; calls answered with an
    // error return earlier and take no number.
    const auto job = fmt::format("{}/job/{}", kObject, ++jobs_);
    return sd_bus_reply_method_return(call, "o", job.c_str());
  }

  std::shared_ptr<Recorder> record_;
  std::optional<ErrorReply> fail_with_;
  std::chrono::milliseconds delay_;
  bool hang_;
  std::uint64_t jobs_ = 0;
};

// sd-bus checks a call's signature against this table before the callback runs, and record_line
// relies on that when it picks arguments by position.
const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", Manager::on_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", Manager::on_call, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

platform::Result<Bus> connect(const std::string& address) {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_new(&raw); r < 0) return std::unexpected(manager_bus_failure("new bus", r));
  Bus bus(raw);
  int r = sd_bus_set_address(bus.get(), address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
  if (r >= 0) r = sd_bus_start(bus.get());
  if (r < 0) return std::unexpected(manager_bus_failure(fmt::format("connect to {}", address), r));
  return bus;
}

}  // namespace

platform::Result<ErrorReply> parse_error_reply(std::string_view text) {
  // Only the first colon splits, and an empty name is refused while an empty message is accepted:
  // "a.b:" gives "a.b" and "".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(platform::Error(fmt::format("want NAME:MESSAGE, got {}", text)));
  }
  return ErrorReply{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

platform::Result<void> serve(const std::string& address, const ManagerOptions& options,
                             const std::function<void()>& ready) {
  auto record = Recorder::open(options.record);
  if (!record) return std::unexpected(std::move(record.error()));
  Manager manager(std::move(*record), options);

  auto bus = connect(address);
  if (!bus) return std::unexpected(std::move(bus.error()));
  const std::string object(kObject);
  const std::string interface(kManager);
  // The connection keeps a pointer to manager, which is declared before bus and so destroyed after
  // it. Registering before the name is requested means that a client that sees the name finds the
  // object.
  int r = sd_bus_add_object_vtable(bus->get(), nullptr, object.c_str(), interface.c_str(), kManagerTable, &manager);
  if (r < 0) return std::unexpected(manager_bus_failure("register the Manager", r));
  const std::string service(kService);
  if (r = sd_bus_request_name(bus->get(), service.c_str(), 0); r < 0) {
    return std::unexpected(manager_bus_failure("own " + service, r));
  }
  ready();
  for (;;) {
    r = sd_bus_process(bus->get(), nullptr);
    // A positive result means something was processed and more may be queued, so the wait is
    // reached only once nothing is left to do.
    if (r > 0) continue;
    if (r == 0) r = sd_bus_wait(bus->get(), UINT64_MAX);
    if (r < 0 && r != -EINTR) return std::unexpected(manager_bus_failure("serve", r));
  }
}

}  // namespace kelvo::fakes::systemd
