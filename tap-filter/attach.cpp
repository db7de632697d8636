/*
 * Builds the tc request that puts a loaded program on an interface's ingress, and sends it over
 * rtnetlink. ingress_filter_request fills the header and the kind; attach nests the bpf options
 * after them and waits for the kernel's answer.
 */
#include "tap-filter/attach.hpp"

#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>

#include <arpa/inet.h>

namespace kelvo::tap_filter {

namespace rtnetlink = platform::rtnetlink;

rtnetlink::MessageBuilder ingress_filter_request(int index, std::uint16_t priority, std::uint16_t protocol,
                                                 const char* kind) {
  rtnetlink::MessageBuilder request(RTM_NEWTFILTER, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
  auto& header = request.put_header<tcmsg>();
  header.tcm_family = AF_UNSPEC;
  header.tcm_ifindex = index;
  header.tcm_handle = 0;
  header.tcm_parent = TC_H_MAKE(TC_H_INGRESS, 0);
  // Priority fills the upper 16 bits, the protocol in network order the lower: priority 1 with
  // ETH_P_ALL (3) gives 0x00010300 on a little-endian host.
  header.tcm_info = TC_H_MAKE(static_cast<std::uint32_t>(priority) << 16, htons(protocol));
  request.put_str(TCA_KIND, kind);
  return request;
}

platform::Awaitable<std::expected<void, TapEgressError>> attach(rtnetlink::Connection& connection, LoadedFilter filter,
                                                                int index, std::uint16_t priority) {
  auto request = ingress_filter_request(index, priority, ETH_P_ALL, "bpf");
  const auto options = request.begin_nest(TCA_OPTIONS);
  // The message carries only the descriptor's number, so `filter` has to keep it open until the
  // kernel has answered.
  request.put_u32(TCA_BPF_FD, static_cast<std::uint32_t>(filter.program_fd()));
  request.put_str(TCA_BPF_NAME, kProgramName);
  // With direct action the program's return value is itself the verdict.
  request.put_u32(TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
  request.end_nest(options);

  auto attached = co_await connection.execute(std::move(request));
  if (!attached) co_return std::unexpected(TapEgressError::attach(std::move(attached.error())));
  co_return std::expected<void, TapEgressError>{};
}

}  // namespace kelvo::tap_filter
