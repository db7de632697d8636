#include "bench/cri_bench_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "bench/process_usage.hpp"
#include "cri/runtime/v1/api.grpc.pb.h"
#include "platform/grpc/fd_server.hpp"

namespace kelvo::bench {

namespace {

namespace cri = runtime::v1;

constexpr std::string_view kCasePrefix = "--case=";

std::shared_ptr<grpc::Channel> channel_to(const std::string& socket) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(platform::grpc::kTransportMessageLimit);
  return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), arguments);
}

// Per "<case>/<path>": every call's wall time, and what the calls cost the
// process the proxy and the relay run in (this one's parent), read around
// each block of calls to that path alone.
struct PathRecord {
  std::vector<double> latencies;
  ProcessUsage server;
  std::map<pid_t, ThreadSwitches> threads;  // per server thread, the switches during the calls
};

std::map<std::string, PathRecord>& records() {
  static std::map<std::string, PathRecord> all;
  return all;
}

// A path's clients, made once so a call costs only the call.
struct Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel)
      : runtime(cri::RuntimeService::NewStub(channel)), images(cri::ImageService::NewStub(channel)) {}
  std::unique_ptr<cri::RuntimeService::Stub> runtime;
  std::unique_ptr<cri::ImageService::Stub> images;
};

using Call = std::function<grpc::Status(Stubs&)>;

// One call of a method the proxy handles itself, as kubelet's periodic
// statistics calls make on a node: gRPC's callback threads then wait on the
// connections those methods use. Its outcome does not matter.
void as_on_a_node(Stubs& stubs) {
  grpc::ClientContext context;
  cri::ListContainerStatsResponse response;
  static_cast<void>(stubs.runtime->ListContainerStats(&context, cri::ListContainerStatsRequest(), &response));
}

template <class Request, class Response>
Call runtime_call(grpc::Status (cri::RuntimeService::Stub::*method)(grpc::ClientContext*, const Request&, Response*)) {
  return [method](Stubs& stubs) {
    grpc::ClientContext context;
    Response response;
    return (*stubs.runtime.*method)(&context, Request(), &response);
  };
}

grpc::Status image_fs_info(Stubs& stubs) {
  grpc::ClientContext context;
  cri::ImageFsInfoResponse response;
  return stubs.images->ImageFsInfo(&context, cri::ImageFsInfoRequest(), &response);
}

const std::map<std::string, Call>& calls() {
  static const std::map<std::string, Call> all = {
      {"Version", runtime_call(&cri::RuntimeService::Stub::Version)},
      {"ImageFsInfo", image_fs_info},
      {"LargeReply", runtime_call(&cri::RuntimeService::Stub::ListContainers)},
  };
  return all;
}

// The server process's usage and its threads' switches at one moment.
struct ServerSnapshot {
  ServerSnapshot() : usage(process_usage(::getppid())), threads(thread_switches(::getppid())) {}
  ProcessUsage usage;
  std::map<pid_t, ThreadSwitches> threads;
};

// Adds what the server spent since `before` to `record`.
void add_usage_since(const ServerSnapshot& before, PathRecord& record) {
  const ServerSnapshot after;
  record.server += after.usage - before.usage;
  for (const auto& [tid, now] : after.threads) {
    ThreadSwitches& woke = record.threads[tid];
    woke.name = now.name;
    const auto earlier = before.threads.find(tid);
    woke.voluntary += now.voluntary - (earlier == before.threads.end() ? 0 : earlier->second.voluntary);
    woke.involuntary += now.involuntary - (earlier == before.threads.end() ? 0 : earlier->second.involuntary);
  }
}

constexpr const char* kPaths[] = {"direct", "bare_hop", "proxy"};
constexpr std::size_t kPathCount = std::size(kPaths);

// Calls each path `calls` times, `block` calls to one path at a time, the
// paths taking turns and the first of each turn moving on by one, so that a
// change of the machine lands on every path alike. Returns false on a failed call.
bool run_case(const CriBenchCase& bench_case, const Call& call) {
  const std::string sockets[kPathCount] = {bench_case.direct, bench_case.bare_hop, bench_case.proxy};
  std::vector<Stubs> stubs;
  for (const auto& socket : sockets) {
    stubs.emplace_back(channel_to(socket));
    as_on_a_node(stubs.back());
    // Untimed: the connection and the method's first call.
    if (const auto status = call(stubs.back()); !status.ok()) {
      std::fprintf(stderr, "%s via %s: %s\n", bench_case.name.c_str(), socket.c_str(), status.error_message().c_str());
      return false;
    }
  }
  const std::size_t block = std::max<std::size_t>(1, bench_case.block);
  const std::size_t turns = (bench_case.calls + block - 1) / block;
  for (std::size_t turn = 0; turn < turns; ++turn) {
    const std::size_t calls = std::min(block, bench_case.calls - turn * block);
    for (std::size_t step = 0; step < kPathCount; ++step) {
      const std::size_t path = (turn + step) % kPathCount;
      PathRecord& record = records()[bench_case.name + "/" + kPaths[path]];
      const ServerSnapshot before;
      for (std::size_t i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const grpc::Status status = call(stubs[path]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!status.ok()) {
          std::fprintf(stderr, "%s via %s: %s\n", bench_case.name.c_str(), kPaths[path],
                       status.error_message().c_str());
          return false;
        }
        record.latencies.push_back(took.count());
      }
      add_usage_since(before, record);
    }
  }
  return true;
}

// "--case=NAME,CALLS,BLOCK,DIRECT,BARE_HOP,PROXY"; nullopt when `argument` is no case.
std::optional<CriBenchCase> parse_case(std::string_view argument) {
  if (!argument.starts_with(kCasePrefix)) return std::nullopt;
  argument.remove_prefix(kCasePrefix.size());
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = argument.find(',', start);
    fields.emplace_back(argument.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 6) return std::nullopt;
  return CriBenchCase{fields[0], std::stoul(fields[1]), std::stoul(fields[2]), fields[3], fields[4], fields[5]};
}

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank), samples.end());
  return samples[rank];
}

void print_percentile(const std::vector<std::string>& cases, double fraction, const char* label) {
  std::printf("\n%-16s %12s %12s %12s   (%s, microseconds)\n", "case", kPaths[0], kPaths[1], kPaths[2], label);
  for (const auto& name : cases) {
    std::printf("%-16s", name.c_str());
    for (const char* path : kPaths) std::printf(" %12.1f", percentile(records()[name + "/" + path].latencies, fraction) * 1e6);
    std::printf("\n");
  }
}

// Per path: the server process's context switches per call and its CPU time per 10,000 calls.
void print_costs(const std::vector<std::string>& cases) {
  std::printf("\n%-16s %12s %12s %12s %12s   (the server process's context switches per call, CPU ms per 10,000 calls)\n",
              "case", "hop sw", "hop cpu", "proxy sw", "proxy cpu");
  for (const auto& name : cases) {
    std::printf("%-16s", name.c_str());
    for (const char* path : {kPaths[1], kPaths[2]}) {
      const PathRecord& record = records()[name + "/" + path];
      const double calls = std::max<double>(1, static_cast<double>(record.latencies.size()));
      std::printf(" %12.1f %12.1f", static_cast<double>(record.server.context_switches) / calls,
                  record.server.cpu_seconds * 1e3 * 1e4 / calls);
    }
    std::printf("\n");
  }
}

// Per case and path, the server threads that switched at least once per 20 calls.
void print_thread_switches(const std::vector<std::string>& cases) {
  constexpr double kShown = 0.05;
  std::printf("\n%-24s %8s %-16s %10s %10s   (switches per call of each server thread)\n", "case/path", "thread",
              "name", "voluntary", "forced");
  for (const auto& name : cases) {
    for (const char* path : {kPaths[1], kPaths[2]}) {
      const PathRecord& record = records()[name + "/" + path];
      const double calls = std::max<double>(1, static_cast<double>(record.latencies.size()));
      for (const auto& [tid, thread] : record.threads) {
        const double voluntary = static_cast<double>(thread.voluntary) / calls;
        const double forced = static_cast<double>(thread.involuntary) / calls;
        if (voluntary + forced < kShown) continue;
        std::printf("%-24s %8d %-16s %10.2f %10.2f\n", (name + "/" + path).c_str(), tid, thread.name.c_str(),
                    voluntary, forced);
      }
    }
  }
}

void print_interleaving(const std::vector<CriBenchCase>& cases) {
  std::printf(
      "\nPaths interleaved: each path in turn takes a block of calls, the first path of each turn moving on by one.\n");
  for (const auto& bench_case : cases) {
    std::printf("%-16s %zu calls per path in blocks of %zu\n", bench_case.name.c_str(),
                records()[bench_case.name + "/proxy"].latencies.size(), bench_case.block);
  }
}

void print_results(const std::vector<CriBenchCase>& cases) {
  std::vector<std::string> names;
  for (const auto& bench_case : cases) names.push_back(bench_case.name);
  print_interleaving(cases);
  print_percentile(names, 0.5, "p50");
  print_percentile(names, 0.99, "p99");
  print_costs(names);
  print_thread_switches(names);
  std::printf("\n");
  auto ratio = [&](const std::string& name, const char* path, const char* base_path, double fraction) {
    const double base = percentile(records()[name + "/" + base_path].latencies, fraction);
    return base > 0 ? percentile(records()[name + "/" + path].latencies, fraction) / base : 0.0;
  };
  for (const auto& name : names) {
    std::printf("ratio %s %.3f\n", name.c_str(), ratio(name, "proxy", "bare_hop", 0.5));
    std::printf("ratio %s-p99 %.3f\n", name.c_str(), ratio(name, "proxy", "bare_hop", 0.99));
  }
  if (!records()["LargeReply/direct"].latencies.empty()) {
    std::printf("ratio LargeReply-vs-direct %.3f\n", ratio("LargeReply", "proxy", "direct", 0.5));
    // Below 1 the hop beat the upstream's own socket: the machine, not the paths, made the difference.
    std::printf("ratio LargeReply-hop-vs-direct %.3f\n", ratio("LargeReply", "bare_hop", "direct", 0.5));
  }
  std::fflush(stdout);
}

}  // namespace

std::string client_argument(const CriBenchCase& bench_case) {
  return fmt::format("{}{},{},{},{},{},{}", kCasePrefix, bench_case.name, bench_case.calls, bench_case.block,
                     bench_case.direct, bench_case.bare_hop, bench_case.proxy);
}

int run_client(int argc, char** argv) {
  std::vector<CriBenchCase> cases;
  for (int i = 1; i < argc; ++i) {
    auto bench_case = parse_case(argv[i]);
    if (!bench_case) {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
    if (!calls().contains(bench_case->name)) {
      std::fprintf(stderr, "unknown case %s\n", bench_case->name.c_str());
      return 2;
    }
    cases.push_back(std::move(*bench_case));
  }
  for (const auto& bench_case : cases) {
    if (!run_case(bench_case, calls().at(bench_case.name))) return 1;
  }
  print_results(cases);
  return 0;
}

}  // namespace kelvo::bench
