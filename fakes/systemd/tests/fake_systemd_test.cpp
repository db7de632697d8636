#include <chrono>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

#include "build_paths.hpp"
#include "fakes/systemd/manager.hpp"
#include "fakes/systemd/private_bus.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/read_caps.hpp"

namespace kelvo::fakes::systemd {
namespace {

using Json = nlohmann::ordered_json;

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// Each test gets a new bus, directory and program, so job numbers start at 1 and the record starts
// empty.
class FakeSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus) << bus.error().to_string();
    bus_ = std::move(*bus);
    // Kept inside the bus's directory, so it is removed together with the bus.
    record_ = bus_->dir() / "systemd.jsonl";
    sd_bus* client = nullptr;
    ASSERT_GE(sd_bus_new(&client), 0);
    // Handed over before the next assertion, which returns from SetUp on failure and would
    // otherwise leak the connection.
    client_.reset(client);
    ASSERT_GE(sd_bus_set_address(client, bus_->address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(client, 1), 0);
    ASSERT_GE(sd_bus_start(client), 0);
  }

  // StartTransientUnit with properties of several types and one auxiliary unit;
  // the reply's object path, or the error name.
  std::string start_transient_unit() {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(
        sd_bus_message_new_method_call(client_.get(), &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "StartTransientUnit"),
        0);
    std::unique_ptr<sd_bus_message, MessageUnref> call(raw);
    // The arguments follow the signature: 4 counts the properties, each given as name, variant
    // signature and value, and "au", 2, 7u, 8u is an array of two. After -5, the first 1 counts
    // auxiliary units and the second the properties of y.service. UINT64_C matters because a
    // variadic call does not convert the value to the width that "t" reads.
    EXPECT_GE(sd_bus_message_append(call.get(), "ssa(sv)a(sa(sv))", "x.scope", "fail", 4, "Delegate", "b", 1,
                                    "Description", "s", "a \"quoted\" text", "PIDs", "au", 2, 7u, 8u, "Nice", "i", -5,
                                    1, "y.service", 1, "TimeoutStopUSec", "t", UINT64_C(18446744073709551615)),
              0);
    return call_for_path(call.get());
  }

  std::string stop_unit() {
    sd_bus_message* raw = nullptr;
    EXPECT_GE(
        sd_bus_message_new_method_call(client_.get(), &raw, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "StopUnit"),
        0);
    std::unique_ptr<sd_bus_message, MessageUnref> call(raw);
    EXPECT_GE(sd_bus_message_append(call.get(), "ss", "x.scope", "replace"), 0);
    return call_for_path(call.get());
  }

  std::string call_for_path(sd_bus_message* call) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string outcome;
    // A timeout of 0 selects the connection's own method call timeout, which the hanging test
    // shortens.
    if (sd_bus_call(client_.get(), call, 0, &error, &reply) < 0) {
      outcome = std::string(error.name) + ": " + error.message;
    } else {
      const char* path = nullptr;
      EXPECT_GE(sd_bus_message_read(reply, "o", &path), 0);
      // path points into the reply, so it must be copied before the reply is released below.
      outcome = path;
    }
    sd_bus_error_free(&error);
    // reply is null after a failed call, which the unref accepts.
    sd_bus_message_unref(reply);
    return outcome;
  }

  std::vector<Json> calls() const {
    std::vector<Json> calls;
    // A record that cannot be read counts as no calls, so the tests' size checks fail instead of
    // the parser.
    std::istringstream lines(platform::fs::read_file(record_, platform::testing::kFileMaxBytes).value_or(""));
    for (std::string line; std::getline(lines, line);) calls.push_back(Json::parse(line));
    return calls;
  }

  // Declared before client_ and so destroyed after it: the client closes while the daemon is still
  // running.
  std::unique_ptr<PrivateBus> bus_;
  std::filesystem::path record_;
  std::unique_ptr<sd_bus, BusCloser> client_;
};

TEST_F(FakeSystemdTest, RecordsEachCallWithItsTypesAndAnswersWithAJob) {
  ASSERT_TRUE(bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, record_));
  EXPECT_EQ(start_transient_unit(), "/org/freedesktop/systemd1/job/1");
  // One counter serves both methods, so the second call gets job 2 although it is the first
  // StopUnit.
  EXPECT_EQ(stop_unit(), "/org/freedesktop/systemd1/job/2");

  const auto received = calls();
  ASSERT_EQ(received.size(), 2u);
  // Comparing the dumped text also pins the order of the keys, and shows that the boolean sent as
  // 1 is recorded as true and the largest 64-bit value keeps all its digits.
  EXPECT_EQ(received[0].dump(),
            R"({"member":"StartTransientUnit","name":"x.scope","mode":"fail","properties":[)"
            R"({"name":"Delegate","type":"b","value":true},)"
            R"({"name":"Description","type":"s","value":"a \"quoted\" text"},)"
            R"({"name":"PIDs","type":"au","value":[7,8]},{"name":"Nice","type":"i","value":-5}],)"
            R"("aux":[["y.service",[["TimeoutStopUSec",{"type":"t","value":18446744073709551615}]]]]})");
  EXPECT_EQ(received[1].dump(), R"({"member":"StopUnit","name":"x.scope","mode":"replace"})");
}

TEST_F(FakeSystemdTest, AnswersEveryCallWithTheScriptedErrorAfterRecordingIt) {
  ASSERT_TRUE(
      bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, record_,
                               {"--fail-with", "org.freedesktop.systemd1.NoSuchUnit:Unit x.scope: not loaded"}));
  // The scripted message has a colon of its own, which survives because only the first one
  // separates name from message.
  EXPECT_EQ(stop_unit(), "org.freedesktop.systemd1.NoSuchUnit: Unit x.scope: not loaded");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(FakeSystemdTest, AnswersLateOrNeverWhenToldTo) {
  ASSERT_TRUE(bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, record_, {"--delay-ms", "300"}));
  // Taken after the program has said it is ready, so its start-up is not counted; with only a
  // lower bound, a slow machine cannot fail the test.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_unit(), "/org/freedesktop/systemd1/job/1");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
}

TEST_F(FakeSystemdTest, AHangingManagerRecordsTheCallAndNeverAnswers) {
  ASSERT_TRUE(bus_->start_fake_systemd(build_paths::kFakeSystemdExecutable, record_, {"--hang", "true"}));
  // The limit is in microseconds, so the client gives up after half a second.
  ASSERT_GE(sd_bus_set_method_call_timeout(client_.get(), 500'000), 0);
  // No job path: the call ends by the client's own timeout.
  EXPECT_FALSE(stop_unit().starts_with("/org/freedesktop/systemd1/job/"));
  // The line is there although no answer came, because the call is recorded before the hang
  // begins.
  EXPECT_EQ(calls().size(), 1u);
}

TEST(FakeSystemdErrorReply, SplitsAtTheFirstColon) {
  auto reply = parse_error_reply("a.b.C:x: y");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->name, "a.b.C");
  EXPECT_EQ(reply->message, "x: y");
  // No colon and an empty name are both refused.
  EXPECT_FALSE(parse_error_reply("no-colon"));
  EXPECT_FALSE(parse_error_reply(":message"));
}

}  // namespace
}  // namespace kelvo::fakes::systemd
