#include "cri-proxy/device_plugin/tests/plugin_harness.hpp"

#include <csignal>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "config/enclave_driver.hpp"
#include "cri-proxy/device_plugin/names.hpp"
#include "cri-proxy/device_plugin/supervise.hpp"
#include "fakes/guest_agent/testing/agent_process.hpp"
#include "platform/testing/spawn_ready.hpp"

namespace kelvo::cri_proxy::device_plugin::testing {

namespace {

constexpr std::string_view kLogTarget = "kelvo_sandbox_cri_proxy::device_plugin";
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr auto kPollPause = std::chrono::microseconds(200);

}  // namespace

PluginHarness::PluginHarness() : work_(io_.get_executor()) {
  std::filesystem::create_directories(tree_.paths()(kDevicePluginDir));
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

PluginHarness::~PluginHarness() {
  try {
    if (supervisor_ && !supervisor_->finished()) shut_down();
  } catch (const std::exception&) {
    // Reported already; the io threads are stopped below all the same.
  }
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  kubelet_input_.reset();
  kubelet_.reset();  // kills and reaps it
}

std::filesystem::path PluginHarness::plugin_socket() const {
  return tree_.paths()(kDevicePluginDir) / kPluginSocketName;
}

std::filesystem::path PluginHarness::kubelet_socket() const {
  return tree_.paths()(kDevicePluginDir) / kKubeletSocketName;
}

void PluginHarness::start_kubelet(std::string_view script) {
  const auto script_file = tree_.paths().root() / "kubelet.script";
  tree_.holds("/kubelet.script", script);
  platform::process::Command command({build_paths::kFakeKubeletExecutable, "--dir", tree_.paths()(kDevicePluginDir).string(),
                                      "--record", (tree_.paths().root() / "kubelet.record").string(), "--script",
                                      script_file.string()});
  command.in = platform::process::Stdio::pipe();
  kubelet_.emplace(platform::testing::spawn_ready(child_io_, std::move(command)));
  kubelet_input_ = kubelet_->take_stdin();
}

void PluginHarness::command(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  boost::asio::write(*kubelet_input_, boost::asio::buffer(text));
}

std::vector<nlohmann::json> PluginHarness::records(std::string_view call) const {
  std::vector<nlohmann::json> found;
  for (auto& record : fakes::guest_agent::testing::read_records(tree_.paths().root() / "kubelet.record")) {
    if (record.value("call", "") == call) found.push_back(std::move(record));
  }
  return found;
}

std::vector<nlohmann::json> PluginHarness::device_lists() const {
  std::vector<nlohmann::json> lists;
  for (auto& record : records("ListAndWatch")) {
    if (record.contains("reply")) lists.push_back(record["reply"].value("devices", nlohmann::json::array()));
  }
  return lists;
}

void PluginHarness::start_supervisor(std::uint64_t target_slots) {
  supervisor_ = platform::async::spawn(io_.get_executor(), platform::async::CancellationToken(), "supervisor",
                                       supervise(target_slots, shutdown_, Environment(pool_, clock_, tree_.paths())));
}

void PluginHarness::start(std::string_view budget, std::string_view script, std::uint64_t target_slots) {
  tree_.holds(config::enclave_driver::kPcieSlotsPath, budget);
  start_kubelet(script);
  start_supervisor(target_slots);
}

std::vector<std::string> PluginHarness::shut_down() {
  const std::size_t before = messages().size();
  shutdown_.cancel();
  wait_until([this] { return supervisor_finished(); }, "the supervisor ends");
  auto after = messages();
  return {after.begin() + static_cast<std::ptrdiff_t>(before), after.end()};
}

std::vector<std::string> PluginHarness::messages(std::optional<platform::log::Level> level) const {
  std::vector<std::string> found;
  for (const auto& line : logs_.lines()) {
    if (line.target == kLogTarget && (!level || line.level == *level)) found.push_back(line.message);
  }
  return found;
}

bool PluginHarness::logged(std::string_view message) const {
  const auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

bool PluginHarness::registered_and_watching() {
  // The check of the registering phase may still sleep until the line is written.
  return logged("registered kelvo-sandbox device plugin with kubelet") && !device_lists().empty() &&
         clock_.sleepers() == 1;
}

void PluginHarness::wait_until(const std::function<bool()>& condition, std::string_view what) const {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting until " << what;
      throw std::runtime_error("timed out waiting until " + std::string(what));
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

void PluginHarness::advance_when(std::size_t sleepers, const std::function<bool()>& condition,
                                 platform::async::Duration step, std::string_view what) {
  wait_until([&] { return condition() && clock_.sleepers() == sleepers; }, what);
  clock_.advance(step);
}

}  // namespace kelvo::cri_proxy::device_plugin::testing
