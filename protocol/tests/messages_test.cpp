/*
 * Pins how the generated agent messages behave on the wire: which empty fields are still written,
 * what survives a round trip, how unknown fields and bad UTF-8 are treated, and when descriptors
 * are registered. The round trips encode with bytes and decode with parsed, which goes through
 * decode_into, so the decoding used for ttrpc replies is exercised too. The registration test
 * needs a process of its own, because the descriptor pool is shared by the whole process.
 */
#include <gtest/gtest.h>

#include "protocol/agent.pb.h"
#include "platform/testing/log_capture.hpp"
#include "protocol/protobuf_log.hpp"
#include "protocol/typed_ttrpc.hpp"

namespace kelvo::protocol {
namespace {

namespace sr = qiz::sandboxruntime;

std::string bytes(const google::protobuf::MessageLite& message) { return message.SerializeAsString(); }

template <class Message>
Message parsed(const std::string& wire) {
  Message message;
  // A failed decode is recorded without stopping the test, which goes on with whatever was
  // decoded.
  EXPECT_EQ(decode_into(message, wire), std::nullopt);
  return message;
}

TEST(AgentMessages, WireShapesThatPeersRelyOn) {
  struct Case {
    const char* what;
    std::string encoded;
    std::string expected;
  };
  sr::SetupSandboxRequest fs_group_zero;
  fs_group_zero.set_empty_dir_fs_group(0);
  sr::SetupSandboxRequest empty_volume_list;
  // Asking for the mutable submessage is enough to make it present; nothing inside it has to be
  // set.
  empty_volume_list.mutable_empty_dir_volumes();
  sr::GetSandboxMetricsResponse zero_metrics;
  zero_metrics.mutable_metrics();
  sr::InitGuestMetadataRequest empty_inner;
  empty_inner.mutable_request();

  // A tag is the field number times 8 plus the wire type: 0x60 is field 12 as a varint, 0x6a is
  // field 13 with a length. The explicit length 2 keeps the trailing zero byte, which a plain C
  // string would lose.
  const Case cases[] = {
      {"unset optional is not written", bytes(sr::SetupSandboxRequest()), ""},
      {"optional set to 0 is written", bytes(fs_group_zero), std::string("\x60\x00", 2)},
      {"an empty volume list is still written", bytes(empty_volume_list), std::string("\x6a\x00", 2)},
      {"zero metrics still write their field", bytes(zero_metrics), std::string("\x0a\x00", 2)},
      {"an empty inner request is present", bytes(empty_inner), std::string("\x12\x00", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encoded, c.expected) << c.what;
}

TEST(AgentMessages, RoundTripsKeepValuesPresenceAndOrder) {
  sr::SetupSandboxRequest setup;
  setup.set_empty_dir_fs_group(0);
  setup.set_memory_swap_max(UINT64_MAX);
  setup.set_mtu(1500);
  (*setup.mutable_sysctls())["net.ipv4.ip_forward"] = "1";
  setup.mutable_task_volumes()->add_volumes()->set_name("scratch");
  auto back = parsed<sr::SetupSandboxRequest>(bytes(setup));
  EXPECT_TRUE(back.has_empty_dir_fs_group());
  EXPECT_EQ(back.empty_dir_fs_group(), 0u);
  EXPECT_EQ(back.memory_swap_max(), 18446744073709551615ull);
  EXPECT_EQ(back.sysctls().at("net.ipv4.ip_forward"), "1");
  EXPECT_EQ(back.volumes_case(), sr::SetupSandboxRequest::kTaskVolumes);
  // The counterpart of the zero above: a field never set must come back as absent, not as a
  // present 0.
  EXPECT_FALSE(parsed<sr::SetupSandboxRequest>(bytes(sr::SetupSandboxRequest())).has_empty_dir_fs_group());

  sr::LoadImageRequest load;
  // Neither sorted nor reversed, so a change of order on the way would show.
  for (const char* signature : {"third", "first", "second"}) load.add_signatures(signature);
  auto loaded = parsed<sr::LoadImageRequest>(bytes(load));
  ASSERT_EQ(loaded.signatures_size(), 3);
  EXPECT_EQ(loaded.signatures(0), "third");
  EXPECT_EQ(loaded.signatures(2), "second");

  sr::InitGuestMetadataRequest absent;
  EXPECT_FALSE(parsed<sr::InitGuestMetadataRequest>(bytes(absent)).has_request());
  sr::InitGuestMetadataRequest present;
  present.mutable_request();
  auto inner = parsed<sr::InitGuestMetadataRequest>(bytes(present));
  ASSERT_TRUE(inner.has_request());
  EXPECT_EQ(inner.request().service_type(), sr::METADATA_SERVICE_TYPE_UNSPECIFIED);
}

TEST(AgentMessages, UnknownFieldsSurviveAndEmptyMessagesAcceptThem) {
  // Field 4 of SetupVolumeRequest is not used by this version: kept, written back.
  const std::string with_field_4 = std::string("\x0a\x04/mnt", 6) + std::string("\x22\x02hi", 4);
  auto volume = parsed<sr::SetupVolumeRequest>(with_field_4);
  EXPECT_EQ(volume.guest_path(), "/mnt");
  // The unknown field stands after the known one in the input, and unknown fields are written
  // after known ones, so the bytes can match exactly.
  EXPECT_EQ(bytes(volume), with_field_4);

  const std::string only_unknown("\x08\x07", 2);
  EXPECT_EQ(bytes(parsed<sr::SetupSandboxResponse>("")), "");
  EXPECT_EQ(bytes(parsed<sr::SetupSandboxResponse>(only_unknown)), only_unknown);
}

TEST(AgentMessages, InvalidUtf8InATextFieldIsRefused) {
  // The capture and the routing come before the decode, since the complaint is logged during
  // parsing.
  platform::testing::LogCapture logs;
  route_protobuf_log_to_logger();
  sr::LogEntry entry;
  // 0xC3 needs a continuation byte from 0x80 to 0xBF after it, and 0x28 is outside that range.
  const std::string wire = std::string("\x12\x02", 2) + "\xC3\x28";  // message = broken two-byte sequence
  auto failure = decode_into(entry, wire);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("qiz.sandboxruntime.LogEntry"), std::string::npos) << *failure;
  // The library's own complaint goes to our logger, not to standard error.
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines()[0].target, "protobuf");
  EXPECT_NE(logs.lines()[0].message.find("invalid UTF-8"), std::string::npos);
  // The same bytes in a bytes field are fine.
  sr::ReadLogsResponse chunk;
  EXPECT_EQ(decode_into(chunk, std::string("\x0a\x02", 2) + "\xC3\x28"), std::nullopt);
}

// No process looks the agent's file up by name: it enters the pool when a
// descriptor of it is first asked for, not at every process's start.
TEST(AgentMessages, TheFileRegistersOnFirstUse) {
  // The threadsafe style starts the test binary afresh for the child, so descriptors that earlier
  // tests used in this process are not yet registered there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each failed check exits with its own code, which names it in the report: 2 for a file
  // registered too early, 3 for a descriptor whose file is not the pool's, 4 for a message that
  // cannot be found by name afterwards.
  EXPECT_EXIT(
      {
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        if (pool->FindFileByName("agent.proto") != nullptr) std::exit(2);
        if (sr::LogEntry::descriptor()->file() != pool->FindFileByName("agent.proto")) std::exit(3);
        if (pool->FindMessageTypeByName("qiz.sandboxruntime.ReadLogsResponse") == nullptr) std::exit(4);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::protocol
