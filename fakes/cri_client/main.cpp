// cri-client: kubelet's CRI calls, one per run, each reply printed as one JSON
// line; the exit status is 0 when the call succeeded.
//
//   cri-client --address <CRI socket> <command> [flags]   (commands: cri_calls.hpp)
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fakes/cri_client/cri_calls.hpp"
#include "fakes/recording/recorder.hpp"
#include "platform/flags/flag_set.hpp"

int main(int argc, char** argv) {
  namespace client = kelvo::fakes::cri_client;
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string address;
  kelvo::platform::flags::FlagSet flags;
  flags.add_string("address", &address);
  auto rest = flags.parse(args);
  client::Printed printed;
  if (!rest) {
    printed = {{{"error", {{"message", rest.error().to_string()}}}}, false};
  } else if (address.empty() || rest->empty()) {
    printed = {{{"error", {{"message", "usage: cri-client --address <CRI socket> <command> [flags]"}}}}, false};
  } else {
    printed = client::call(address, rest->front(), std::span<const std::string>(*rest).subspan(1));
  }
  std::fputs(kelvo::fakes::json_line(printed.body).c_str(), stdout);
  return printed.ok ? 0 : 1;
}
