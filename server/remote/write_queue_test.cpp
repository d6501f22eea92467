// Tests of the remote-write queue: order across segments and restarts, the cursor, recovery of a
// torn tail, and the bound.
#include "server/remote/write_queue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

std::unique_ptr<WriteQueue> open(const std::filesystem::path& folder, std::uint64_t maxBytes = 1 << 20,
                                 std::uint64_t segmentBytes = 100) {
  Result<std::unique_ptr<WriteQueue>> q = WriteQueue::Open({folder, maxBytes, segmentBytes});
  EXPECT_TRUE(q.ok()) << (q.ok() ? "" : q.message());
  return q.ok() ? std::move(*q) : nullptr;
}

std::vector<std::string> peekAll(const WriteQueue& q, std::size_t max = 1000) {
  Result<QueuedBatch> b = q.Peek(max, 1 << 20);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b->records : std::vector<std::string>{};
}

std::string record(int i) { return "record-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x'); }

TEST(WriteQueueTest, KeepsOrderAcrossSegmentsAcknowledgementsAndRestarts) {
  test::TempFolder tmp;
  const auto folder = tmp.path() / "rw";
  std::vector<std::string> expected;
  {
    auto q = open(folder);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(*q->Append(record(i)));
      expected.push_back(record(i));
    }
    EXPECT_EQ(peekAll(*q), expected);
    // Small segments: 40 records of about 20 bytes fill several files.
    EXPECT_GT(std::distance(std::filesystem::directory_iterator(folder), {}), 3);
    ASSERT_TRUE(q->Acknowledge(15).ok());
    expected.erase(expected.begin(), expected.begin() + 15);
    Result<QueuedBatch> b = q->Peek(3, 1 << 20);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->firstSequence, 15u);
    EXPECT_EQ(b->records, std::vector<std::string>(expected.begin(), expected.begin() + 3));
  }
  // A new run finds what was left, numbered on, and appends behind it.
  auto q = open(folder);
  EXPECT_EQ(q->Counts().records, 25u);
  EXPECT_EQ(peekAll(*q), expected);
  ASSERT_TRUE(*q->Append("after restart"));
  expected.push_back("after restart");
  EXPECT_EQ(peekAll(*q), expected);
  ASSERT_TRUE(q->Acknowledge(26).ok());
  EXPECT_EQ(q->Counts().records, 0u);
  EXPECT_EQ(q->Counts().bytes, 0u);
  // Delivered segments are gone; the numbering goes on from the cursor.
  ASSERT_TRUE(*q->Append("next"));
  Result<QueuedBatch> b = q->Peek(10, 1 << 20);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->firstSequence, 41u);
  EXPECT_EQ(b->records, std::vector<std::string>{"next"});
}

TEST(WriteQueueTest, PeekStopsAtItsByteBoundButTakesOneRecordAtLeast) {
  test::TempFolder tmp;
  auto q = open(tmp.path(), 1 << 20, 1 << 20);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(*q->Append(std::string(100, static_cast<char>('a' + i))));
  Result<QueuedBatch> one = q->Peek(10, 10);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->records.size(), 1u);
  Result<QueuedBatch> two = q->Peek(10, 220);  // each frame is 108 bytes
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->records.size(), 2u);
}

// A kill in the middle of an append leaves part of a frame, and a damaged disk block leaves bytes
// that do not match their checksum: the queue recovers to the last whole record either way.
TEST(WriteQueueTest, RecoversToTheLastWholeRecord) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const Case cases[] = {
      {"torn length", [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app) << "\x05"; }},
      {"torn record",
       [](const std::filesystem::path& p) {
         std::ofstream(p, std::ios::app | std::ios::binary) << std::string("\x40\x00\x00\x00\x01\x02\x03\x04" "abc", 11);
       }},
      {"bad checksum",
       [](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-1, std::ios::end);
         f.put('!');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder tmp;
    {
      auto q = open(tmp.path(), 1 << 20, 1 << 20);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(*q->Append(record(i)));
    }
    const auto segment = tmp.path() / "00000000000000000000.seg";
    ASSERT_TRUE(std::filesystem::exists(segment));
    c.damage(segment);
    auto q = open(tmp.path(), 1 << 20, 1 << 20);
    std::vector<std::string> kept = {record(0), record(1), record(2)};
    if (std::string(c.name) == "bad checksum") kept.pop_back();
    EXPECT_EQ(peekAll(*q), kept);
    // Appends go on behind the cut, readable after another restart.
    ASSERT_TRUE(*q->Append("later"));
    q.reset();
    q = open(tmp.path(), 1 << 20, 1 << 20);
    kept.push_back("later");
    EXPECT_EQ(peekAll(*q), kept);
  }
}

TEST(WriteQueueTest, AFullQueueRefusesAndCountsUntilItDrains) {
  test::TempFolder tmp;
  auto q = open(tmp.path(), 300, 1 << 20);  // room for two 108-byte frames
  const std::string r(100, 'r');
  EXPECT_TRUE(*q->Append(r));
  EXPECT_TRUE(*q->Append(r));
  EXPECT_FALSE(*q->Append(r));
  EXPECT_FALSE(*q->Append(r));
  EXPECT_EQ(q->Counts().dropped, 2u);
  EXPECT_EQ(q->Counts().records, 2u);
  ASSERT_TRUE(q->Acknowledge(1).ok());
  EXPECT_TRUE(*q->Append(r));
  EXPECT_EQ(q->Counts().records, 2u);
}

TEST(WriteQueueTest, AMalformedCursorStopsTheOpenWithItsReason) {
  test::TempFolder tmp;
  std::ofstream(tmp.path() / "cursor") << "twelve";
  Result<std::unique_ptr<WriteQueue>> q = WriteQueue::Open({tmp.path(), 1 << 20, 1 << 20});
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.message().find("does not hold a sequence number"), std::string::npos);
}

}  // namespace
}  // namespace pv::server
