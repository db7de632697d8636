#include "fakes/cri_server/scripted_cri.hpp"

#include <filesystem>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cri/runtime/v1/api.grpc.pb.h"
#include "platform/testing/host_tree.hpp"

namespace kelvo::fakes::cri_server {
namespace {

constexpr std::size_t kLargeReply = 12 * 1024 * 1024;  // three times gRPC's default receive limit

// What the proxy's tests and benchmark rely on: a reply far above gRPC's
// defaults reaches a client that accepts it, as containerd's would.
TEST(ScriptedCriServer, SendsRepliesAsLargeAsScripted) {
  const platform::testing::HostTree tree;
  const std::filesystem::path socket = tree.paths()("/cri.sock");
  // Declared before the server so that it is destroyed after it; the server keeps a pointer to it.
  ScriptedCri stand_in;
  MethodScript large;
  large.reply_size = kLargeReply;
  stand_in.script("/runtime.v1.RuntimeService/ListContainers", large);
  auto server = serve_stand_in(socket, stand_in);
  ASSERT_TRUE(server) << server.error().to_string();

  grpc::ChannelArguments arguments;
  // -1 lifts the client's receive limit; with the default, the client itself would reject this
  // reply.
  arguments.SetMaxReceiveMessageSize(-1);
  auto stub = runtime::v1::RuntimeService::NewStub(
      grpc::CreateCustomChannel("unix:" + socket.native(), grpc::InsecureChannelCredentials(), arguments));
  grpc::ClientContext context;
  runtime::v1::ListContainersResponse reply;
  const auto status = stub->ListContainers(&context, runtime::v1::ListContainersRequest(), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Protobuf keeps unknown fields when parsing and counts them here, so the padding shows up in
  // the size.
  EXPECT_EQ(reply.ByteSizeLong(), kLargeReply);
}

TEST(ScriptedCriServer, ASocketItCannotServeOnIsAnError) {
  // The parent directory does not exist, so the socket file cannot be created.
  const std::filesystem::path socket = "/nonexistent-kelvo-dir/cri.sock";
  ScriptedCri stand_in;
  const auto server = serve_stand_in(socket, stand_in);
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().to_string().find(socket.native()), std::string::npos) << server.error().to_string();
}

}  // namespace
}  // namespace kelvo::fakes::cri_server
