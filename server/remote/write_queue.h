// The remote-write queue: results waiting for the endpoint, kept in append-only segment files so
// that they outlive a restart or a kill, bounded in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/platform/append_file.h"

namespace pv::server {

struct WriteQueueSettings {
  std::filesystem::path folder = "remote-write";  // relative: from the working folder
  std::uint64_t maxBytes = std::uint64_t{64} << 20;     // the waiting records' frames at most
  std::uint64_t segmentBytes = std::uint64_t{4} << 20;  // a segment is closed past this size
};

// Records taken from the front of the queue, oldest first.
struct QueuedBatch {
  std::uint64_t firstSequence = 0;  // the sequence number of records[0]; one more per record
  std::vector<std::string> records;
};

struct WriteQueueCounts {
  std::uint64_t records = 0;  // waiting
  std::uint64_t bytes = 0;    // their frames on disk
  std::uint64_t dropped = 0;  // refused since the queue was opened: it was full
};

// Files in the folder: segments "<sequence of their first record, 20 digits>.seg", each a run of
// frames (4-byte length and 4-byte CRC-32 of the record, little-endian, then the record), and
// "cursor", the sequence number of the oldest record not yet delivered (replaced atomically).
// Thread-safe: one lock over everything.
class WriteQueue {
 public:
  // Opens the folder (made 0700 when missing) and recovers it: every segment is read to its last
  // whole frame and cut there (a write torn by a kill or a crash; logged with what was cut),
  // segments wholly behind the cursor are removed. Errors: the folder cannot be made or read,
  // a segment cannot be read or cut, or the cursor file is not a number.
  static Result<std::unique_ptr<WriteQueue>> Open(WriteQueueSettings settings);

  // Appends one record (written through before returning, so that a killed process keeps it).
  // False, and counted in `dropped`, when its frame would take the queue past maxBytes. Errors:
  // the write failed (the record is not queued).
  Result<bool> Append(std::string_view record);

  // Up to `maxRecords` records (and about `maxBytes` bytes, at least one record) from the front.
  // Empty when nothing waits. Errors: a segment could not be read.
  Result<QueuedBatch> Peek(std::size_t maxRecords, std::size_t maxBytes) const;

  // Marks the `count` oldest records delivered: the cursor is saved, then segments left wholly
  // behind it are removed. Errors: the cursor could not be saved (nothing changes).
  Status Acknowledge(std::size_t count);

  // Forces the appended records to the disk (a machine that loses power keeps them).
  Status Sync();

  WriteQueueCounts Counts() const;

 private:
  struct Segment {
    std::uint64_t first = 0;          // sequence number of its first record
    std::filesystem::path path;
    std::vector<std::uint64_t> ends;  // the end offset of each frame
  };
  explicit WriteQueue(WriteQueueSettings settings) : settings_(std::move(settings)) {}
  Status recover();
  std::uint64_t waitingBytesLocked() const;
  std::uint64_t nextSequenceLocked() const;
  Status saveCursorLocked(std::uint64_t sequence);

  const WriteQueueSettings settings_;
  mutable std::mutex mu_;
  std::deque<Segment> segments_;  // oldest first; the last one takes appends
  std::size_t delivered_ = 0;     // records of segments_.front() already delivered
  std::uint64_t nextSequence_ = 0;  // when no segment is left
  AppendFile tail_;               // open on segments_.back() once appended to
  std::uint64_t dropped_ = 0;
};

}  // namespace pv::server
