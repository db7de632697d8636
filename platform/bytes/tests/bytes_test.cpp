#include "platform/bytes/bytes.hpp"

#include <gtest/gtest.h>

#include "platform/bytes/segmented_buf.hpp"

namespace kelvo::platform::bytes {
namespace {

TEST(Bytes, CopiesAndSplitsShareTheStorage) {
  Bytes whole(std::string("header:body"));
  const std::uint8_t* start = whole.data();

  Bytes copy = whole;
  EXPECT_EQ(copy.data(), start);

  Bytes rest = whole;
  Bytes head = rest.split_to(7);
  EXPECT_EQ(head.view(), "header:");
  EXPECT_EQ(head.data(), start);
  EXPECT_EQ(rest.view(), "body");
  EXPECT_EQ(rest.data(), start + 7);

  Bytes front = whole;
  Bytes back = front.split_off(6);
  EXPECT_EQ(front.view(), "header");
  EXPECT_EQ(back.view(), ":body");
  EXPECT_EQ(whole.slice(7, 9).data(), start + 7);
  EXPECT_EQ(whole.view(), "header:body");
}

TEST(Bytes, OutlivesTheSliceItWasCutFrom) {
  Bytes tail;
  {
    Bytes whole(std::vector<std::uint8_t>{1, 2, 3, 4});
    tail = whole.slice(2, 4);
  }
  EXPECT_EQ(tail, Bytes::copy_from(std::string_view("\x03\x04", 2)));
}

TEST(BytesDeathTest, RangeOutsideTheSliceStopsTheProgram) {
  Bytes data = Bytes::from_static("abc");
  EXPECT_DEATH((void)data.slice(2, 4), "byte range \\[2, 4\\) outside a slice of 3 bytes");
}

TEST(SegmentedBuf, ReadsInsideOneChunkShareItAndReadsAcrossChunksCopy) {
  Bytes first(std::string("abcd"));
  Bytes second(std::string("efgh"));
  SegmentedBuf buf;
  buf.push(first);
  buf.push(Bytes());
  buf.push(second);
  EXPECT_EQ(buf.remaining(), 8u);

  Bytes inside = buf.copy_to_bytes(2);
  EXPECT_EQ(inside.view(), "ab");
  EXPECT_EQ(inside.data(), first.data());

  Bytes across = buf.copy_to_bytes(4);
  EXPECT_EQ(across.view(), "cdef");
  EXPECT_NE(across.data(), first.data() + 2);
  EXPECT_EQ(buf.chunk().data(), second.data() + 2);

  buf.advance(1);
  EXPECT_EQ(buf.take_all().view(), "h");
  EXPECT_TRUE(buf.empty());
  EXPECT_TRUE(buf.chunk().empty());
}

TEST(SegmentedBuf, AdvancesAcrossWholeChunks) {
  SegmentedBuf buf;
  for (const char* part : {"ab", "cd", "ef"}) buf.push(Bytes::from_static(part));
  buf.advance(5);
  EXPECT_EQ(buf.remaining(), 1u);
  EXPECT_EQ(buf.chunk().view(), "f");
}

}  // namespace
}  // namespace kelvo::platform::bytes
