// Doubles of the file-system service's listing fallback and of the
// certificate-signing proxy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/async/clock.hpp"
#include "platform/async/timeout.hpp"
#include "shim/service/volume/yrs_services.hpp"

namespace kelvo::shim::service::testing {

using namespace service::volume;  // the volume seams these doubles stand in for

// Records each call and answers `answer`, after `delay` on `clock` when set.
class FakeMountTargetFallback final : public MountTargetFallback {
 public:
  struct Call {
    std::string file_system_id;
    std::string region;
    std::optional<std::string> zone_id;
    friend bool operator==(const Call&, const Call&) = default;
  };

  FakeMountTargetFallback(platform::async::Clock& clock, platform::Result<std::string> answer,
                          platform::async::Duration delay = {})
      : clock_(&clock), answer_(std::move(answer)), delay_(delay) {}

  platform::Awaitable<platform::Result<std::string>> find_mount_target(std::string file_system_id, std::string region,
                                                                       std::optional<std::string> zone_id) override {
    calls.push_back(Call{std::move(file_system_id), std::move(region), std::move(zone_id)});
    if (delay_.count() > 0) co_await clock_->sleep(delay_);
    co_return answer_;
  }

  std::vector<Call> calls;

 private:
  platform::async::Clock* clock_;
  platform::Result<std::string> answer_;
  platform::async::Duration delay_;
};

// Counts the loops it builds and keeps the last one's id set; each loop
// reads the guest's requests until the stream ends.
class FakeCertSigningProxy final : public CertSigningProxy {
 public:
  platform::Result<std::shared_ptr<CertSigningLoop>> signing_loop(platform::async::BlockingPool&,
                                                                  platform::async::Clock&) override {
    ++loops_built;
    return std::make_shared<Loop>(*this);
  }

  int loops_built = 0;
  std::shared_ptr<const YrsCertFsIds> served_ids;

 private:
  class Loop final : public CertSigningLoop {
   public:
    explicit Loop(FakeCertSigningProxy& owner) : owner_(&owner) {}
    platform::Awaitable<yrs_certs::ProxyEnd> serve_sign_requests(YrsCertStream stream, protocol::AgentClient,
                                                                 std::shared_ptr<const YrsCertFsIds> fs_ids,
                                                                 platform::async::CancellationToken guest_dead) override {
      owner_->served_ids = std::move(fs_ids);
      auto drain = [&stream]() -> platform::Awaitable<void> {
        for (;;) {
          auto request = co_await stream.recv();
          if (!request || !*request) co_return;
        }
      };
      const bool stream_ended = co_await platform::async::until_cancelled(guest_dead, drain());
      co_return stream_ended ? yrs_certs::ProxyEnd::kStreamFailed : yrs_certs::ProxyEnd::kGuestDead;
    }

   private:
    FakeCertSigningProxy* owner_;
  };
};

}  // namespace kelvo::shim::service::testing
