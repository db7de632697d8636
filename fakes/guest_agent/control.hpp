#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "fakes/guest_agent/feeds.hpp"
#include "fakes/guest_agent/script.hpp"
#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/oneshot.hpp"

namespace kelvo::fakes::guest_agent {

// What tells held calls (steps with "do": "hold") what to do, one command at
// a time. A command names a method and is a step of its own:
//
//   {"method": "Wait", "match": {"id": "c1"}, "reply": {"exit_status": 137}}
//   {"method": "WatchOomEvents", "reply": [{"container_id": "c1"}]}
//
// It goes to the oldest held call of that method whose request carries its
// "match", or waits for one. A held unary call answers with the command's
// step; a held reply stream sends the command's replies and stays held,
// unless the command ends it ("error", "do": "drop", ...). Used from the
// stand-in's one thread only.
class Controls {
 public:
  // The next command for a held call of `method` with `request`; a hang once `call_gone` is cancelled.
  platform::Awaitable<Step> next(std::string method, nlohmann::json request,
                                 platform::async::CancellationToken call_gone);

  // Hands `command` to a held call of `method`, or keeps it for the next one.
  void deliver(const std::string& method, Step command);

 private:
  struct Held {
    std::uint64_t number;
    std::string method;
    nlohmann::json request;
    platform::async::OneshotSender<Step> answer;
  };
  struct Command {
    std::string method;
    Step step;
  };

  std::uint64_t held_count_ = 0;
  std::list<Held> held_;
  std::list<Command> queued_;
};

// Serves the stand-in's control socket at `path`: one JSON command per line,
// each answered "ok" or "error: <why>" on a line once it is delivered or
// queued. Commands with "feed" go to `feeds` (see feeds.hpp), the others to
// `controls`.
platform::Result<void> serve_controls(const boost::asio::any_io_executor& executor, const std::string& path,
                                      std::shared_ptr<Controls> controls, std::shared_ptr<Feeds> feeds);

}  // namespace kelvo::fakes::guest_agent
