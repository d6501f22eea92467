// The remote-write queue's segments, cursor and recovery.
#include "server/remote/write_queue.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/base/process_log.h"
#include "common/platform/config_file.h"

namespace pv::server {
namespace {

// Four bytes of length and four of CRC stand before each record.
constexpr std::size_t kFrameHeader = 8;
// Larger than any record the server writes; a length past it is a torn or damaged frame.
constexpr std::uint32_t kMaxRecord = 16u << 20;

std::uint32_t crcOf(std::string_view data) {
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  return crc.checksum();
}

// Written byte by byte, lowest first, so the files do not depend on the machine's byte order: 258
// becomes 02 01 00 00.
void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t getLE32(const char* p) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended, which would set all the higher
  // bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Twenty digits hold the largest 64-bit number, so names have one length: 42 gives
// "00000000000000000042.seg", the 24 characters segmentFirst asks for.
std::string segmentName(std::uint64_t first) {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(first));
  return name;
}

// The first sequence number a segment's name gives; nullopt for any other file.
std::optional<std::uint64_t> segmentFirst(const std::string& name) {
  if (name.size() != 24 || !name.ends_with(".seg")) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + 20, v);
  // The end check refuses a name with anything but digits in its first 20 characters; ec covers a
  // number too large for 64 bits.
  if (ec != std::errc() || end != name.data() + 20) return std::nullopt;
  return v;
}

}  // namespace

Result<std::unique_ptr<WriteQueue>> WriteQueue::Open(WriteQueueSettings settings) {
  std::unique_ptr<WriteQueue> q(new WriteQueue(std::move(settings)));
  if (Status s = q->recover(); !s.ok()) return s.error();
  return q;
}

// Rebuilds the in-memory state from the folder: finds the segments, reads the cursor, scans each
// segment's frames, then drops what the cursor has passed. It takes no lock, as Open has not yet
// handed the queue to anyone.
Status WriteQueue::recover() {
  const std::filesystem::path& folder = settings_.folder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{"mkdir " + folder.string() + ": " + ec.message()};
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);

  std::vector<std::pair<std::uint64_t, std::filesystem::path>> found;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (std::optional<std::uint64_t> first = segmentFirst(it->path().filename().string()))
      found.emplace_back(*first, it->path());
  }
  if (ec) return Error{"read " + folder.string() + ": " + ec.message()};
  // Directory order is unspecified, while segments_ must run from oldest to newest.
  std::sort(found.begin(), found.end());

  std::uint64_t cursor = 0;
  bool haveCursor = false;
  const std::filesystem::path cursorFile = folder / "cursor";
  // A missing cursor file is normal and means nothing was acknowledged. One that holds anything
  // but a number is an error, since a guessed position would resend or skip records.
  if (Result<std::string> text = ReadWholeFile(cursorFile); text.ok()) {
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    const auto [end, fc] = std::from_chars(t.data(), t.data() + t.size(), cursor);
    if (fc != std::errc() || end != t.data() + t.size() || t.empty())
      return Error{cursorFile.string() + " does not hold a sequence number", ErrorKind::kInvalid};
    haveCursor = true;
  } else if (text.error().kind != ErrorKind::kMissing) {
    return text.error();
  }

  for (auto& [first, path] : found) {
    Result<std::string> content = ReadWholeFile(path);
    if (!content.ok()) return content.error();
    Segment seg{first, path, {}};
    std::string_view data = *content;
    std::size_t pos = 0;
    // pos stays at the end of the last whole frame. With frames of 40 and 40 bytes in a file of
    // 100, the third header may claim 32 bytes, but only 12 follow it, so the scan stops at 80.
    while (data.size() - pos >= kFrameHeader) {
      const std::uint32_t length = getLE32(data.data() + pos);
      const std::uint32_t crc = getLE32(data.data() + pos + 4);
      // The length is checked against what remains before it is used, so a damaged one cannot send
      // the read past the data.
      if (length > kMaxRecord || length > data.size() - pos - kFrameHeader) break;
      if (crcOf(data.substr(pos + kFrameHeader, length)) != crc) break;
      pos += kFrameHeader + length;
      seg.ends.push_back(pos);
    }
    if (pos != data.size()) {
      // Without the cut, later frames would be appended behind the torn bytes, and the next
      // recovery would stop before reaching them.
      std::filesystem::resize_file(path, pos, ec);
      if (ec) return Error{"truncate " + path.string() + ": " + ec.message()};
      Logf("Remote write queue: %s cut to its last whole record (%zu bytes dropped)", path.string().c_str(),
           data.size() - pos);
    }
    segments_.push_back(std::move(seg));
  }

  if (!haveCursor) cursor = segments_.empty() ? 0 : segments_.front().first;
  // Keeps the numbering going when no segment is left: the next record then takes the cursor's
  // number.
  nextSequence_ = cursor;
  // Segments wholly behind the cursor were delivered; their removal was cut short.
  while (!segments_.empty() && segments_.front().first + segments_.front().ends.size() <= cursor) {
    nextSequence_ = std::max(nextSequence_, segments_.front().first + segments_.front().ends.size());
    std::filesystem::remove(segments_.front().path, ec);
    segments_.pop_front();
  }
  // The cursor can lie inside the front segment: with first 100 and cursor 120, 20 of its records
  // are already delivered.
  if (!segments_.empty() && cursor > segments_.front().first)
    delivered_ = static_cast<std::size_t>(cursor - segments_.front().first);
  return Status::Ok();
}

// Call with mu_ held. nextSequence_ counts only while segments_ is empty; otherwise the last
// segment gives the number.
std::uint64_t WriteQueue::nextSequenceLocked() const {
  return segments_.empty() ? nextSequence_ : segments_.back().first + segments_.back().ends.size();
}

std::uint64_t WriteQueue::waitingBytesLocked() const {
  std::uint64_t bytes = 0;
  for (const Segment& s : segments_) bytes += s.ends.empty() ? 0 : s.ends.back();
  // Delivered frames stay in the front segment's file until all of it is delivered, but do not
  // count towards maxBytes. delivered_ is below the front's record count here, so the index is
  // valid.
  if (!segments_.empty() && delivered_ > 0) bytes -= segments_.front().ends[delivered_ - 1];
  return bytes;
}

// The frame is built before the lock is taken, so that the checksum and the copy hold up no other
// caller.
Result<bool> WriteQueue::Append(std::string_view record) {
  if (record.size() > kMaxRecord) return Error{"a record of " + std::to_string(record.size()) + " bytes"};
  std::string frame;
  frame.reserve(kFrameHeader + record.size());
  putLE32(frame, static_cast<std::uint32_t>(record.size()));
  putLE32(frame, crcOf(record));
  frame.append(record);

  std::lock_guard lock(mu_);
  if (waitingBytesLocked() + frame.size() > settings_.maxBytes) {
    ++dropped_;
    return false;
  }
  // The size is tested before the write, so a segment can pass segmentBytes by part of one frame.
  // One left empty by a failed write is used again.
  if (segments_.empty() || (!segments_.back().ends.empty() && segments_.back().ends.back() >= settings_.segmentBytes)) {
    // Taken before push_back, because nextSequenceLocked reads the last segment.
    const std::uint64_t first = nextSequenceLocked();
    tail_.Close();
    segments_.push_back(Segment{first, settings_.folder / segmentName(first), {}});
  }
  Segment& seg = segments_.back();
  // The tail is closed after recovery, after a failed write and when a new segment begins; it is
  // reopened here on the last segment.
  if (!tail_.IsOpen()) {
    Result<AppendFile> opened = AppendFile::Open(seg.path);
    if (!opened.ok()) {
      // The new segment goes again, and the next Append gets the same sequence number.
      if (seg.ends.empty()) segments_.pop_back();
      return opened.error();
    }
    tail_ = std::move(*opened);
  }
  if (Status s = tail_.Append(frame); !s.ok()) {
    // A partial frame may be on disk: cut it, so that the next frame starts where it belongs.
    tail_.Close();
    std::error_code ec;
    std::filesystem::resize_file(seg.path, seg.ends.empty() ? 0 : seg.ends.back(), ec);
    return Error{"write " + seg.path.string() + ": " + s.message()};
  }
  // Recorded only after the whole frame was written, so Peek does not see a partial one.
  seg.ends.push_back((seg.ends.empty() ? 0 : seg.ends.back()) + frame.size());
  return true;
}

// Takes nothing out: the same records come back until Acknowledge moves past them. The lock is
// held during the reads, so a segment cannot be removed under them.
Result<QueuedBatch> WriteQueue::Peek(std::size_t maxRecords, std::size_t maxBytes) const {
  std::lock_guard lock(mu_);
  QueuedBatch batch;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < segments_.size() && batch.records.size() < maxRecords; ++i) {
    const Segment& seg = segments_[i];
    std::size_t r = i == 0 ? delivered_ : 0;
    if (i == 0) batch.firstSequence = seg.first + r;
    if (r >= seg.ends.size()) continue;
    // The run of frames this batch takes from the segment, read in one go.
    std::size_t last = r;
    std::uint64_t start = r == 0 ? 0 : seg.ends[r - 1];
    for (; last < seg.ends.size() && batch.records.size() + (last - r) < maxRecords; ++last) {
      // The first record is taken whatever its size, or one larger than maxBytes would block the
      // queue for good. With a limit of 100 and frames of 60, 30 and 20 bytes, two are taken, as
      // the third would make 110.
      const bool firstOfBatch = batch.records.empty() && last == r;
      if (!firstOfBatch && bytes + (seg.ends[last] - start) > maxBytes) break;
    }
    if (last == r) break;
    std::ifstream in(seg.path, std::ios::binary);
    std::string run(static_cast<std::size_t>(seg.ends[last - 1] - start), '\0');
    in.seekg(static_cast<std::streamoff>(start));
    // A file that did not open fails here too.
    if (!in.read(run.data(), static_cast<std::streamsize>(run.size())))
      return Error{"read " + seg.path.string() + ": the segment is shorter than its records"};
    std::uint64_t at = start;
    for (std::size_t k = r; k < last; ++k) {
      const std::size_t from = static_cast<std::size_t>(at - start) + kFrameHeader;
      // Skips the header and takes the rest of the frame, from `at` up to its end offset.
      batch.records.emplace_back(run, from, static_cast<std::size_t>(seg.ends[k] - at) - kFrameHeader);
      at = seg.ends[k];
    }
    bytes += run.size();
    if (bytes >= maxBytes) break;
  }
  return batch;
}

Status WriteQueue::saveCursorLocked(std::uint64_t sequence) {
  return WriteFileAtomic(settings_.folder / "cursor", std::to_string(sequence) + "\n");
}

// A count beyond what waits stops at the end of the queue. With a front segment of 50 records from
// 100, 20 of them delivered, a count of 40 takes 30 there and 10 from the next: the cursor becomes
// 160, the front is removed and delivered_ is 10.
Status WriteQueue::Acknowledge(std::size_t count) {
  std::lock_guard lock(mu_);
  if (count == 0 || segments_.empty()) return Status::Ok();
  // The sequence number after the `count` oldest waiting records.
  std::size_t left = count;
  std::uint64_t cursor = segments_.front().first + delivered_;
  for (std::size_t i = 0; i < segments_.size() && left > 0; ++i) {
    const std::size_t waiting = segments_[i].ends.size() - (i == 0 ? delivered_ : 0);
    const std::size_t take = std::min(waiting, left);
    cursor = (i == 0 ? segments_[i].first + delivered_ : segments_[i].first) + take;
    left -= take;
  }
  // Saved before anything is removed: a kill in between leaves delivered segments, which recover
  // drops by the cursor.
  if (Status s = saveCursorLocked(cursor); !s.ok()) return s;
  std::error_code ec;
  while (!segments_.empty()) {
    Segment& front = segments_.front();
    if (cursor < front.first + front.ends.size()) {
      delivered_ = static_cast<std::size_t>(cursor - front.first);
      break;
    }
    // Only the last segment can be open for appending, so the tail is closed just before that file
    // goes.
    if (segments_.size() == 1) tail_.Close();
    // Remembered for the case that this was the last segment, so that sequence numbers are not
    // used twice.
    nextSequence_ = front.first + front.ends.size();
    std::filesystem::remove(front.path, ec);
    segments_.pop_front();
    delivered_ = 0;
  }
  return Status::Ok();
}

Status WriteQueue::Sync() {
  std::lock_guard lock(mu_);
  return tail_.IsOpen() ? tail_.Sync() : Status::Ok();
}

WriteQueueCounts WriteQueue::Counts() const {
  std::lock_guard lock(mu_);
  WriteQueueCounts c;
  for (const Segment& s : segments_) c.records += s.ends.size();
  // delivered_ counts records still listed in the front segment, so they are taken off the sum.
  c.records -= delivered_;
  c.bytes = waitingBytesLocked();
  c.dropped = dropped_;
  return c;
}

}  // namespace pv::server
