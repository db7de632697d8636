#include "platform/async/spawn.hpp"
#include "shim/service/task/oom.hpp"

namespace kelvo::shim::service::task {

namespace {

class TaskOomWatchers final : public sandbox::OomWatchers {
 public:
  void start_guest_watcher(const boost::asio::any_io_executor& executor, const sandbox::OomWatchedSandbox& sandbox,
                           protocol::AgentClient agent, protocol::TaskClient task,
                           throttle::Limiter throttle) override {
    GuestOomWatch watch(std::move(agent), std::move(task), sandbox.state, sandbox.events, std::move(throttle),
                        sandbox.guest_dead);
    auto work = [watch = std::move(watch)]() mutable { return watch_oom_events(std::move(watch)); };
    platform::async::spawn(executor, sandbox.shutdown, "guest OOM watcher", std::move(work));
  }

  void start_host_watcher(const boost::asio::any_io_executor& executor, const sandbox::OomWatchedSandbox& sandbox,
                          std::uint32_t vm_pid) override {
    HostOomWatch watch(sandbox.id.full(), sandbox.events.namespace_name, sandbox.events.publisher, vm_pid,
                       sandbox.paths);
    auto work = [watch = std::move(watch)]() mutable { return watch_host_oom(std::move(watch)); };
    platform::async::spawn(executor, sandbox.shutdown, "host OOM watcher", std::move(work));
  }
};

}  // namespace

std::shared_ptr<sandbox::OomWatchers> task_oom_watchers() { return std::make_shared<TaskOomWatchers>(); }

}  // namespace kelvo::shim::service::task
