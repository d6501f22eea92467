// The remote-write queue's recovery over any segment content: opening never fails on a segment's
// bytes, keeps only whole records that match their checksums, and a record appended after the
// cut reads back whole after another start.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "server/remote/write_queue.h"

namespace {

// The folder of this process's runs, removed when it ends.
struct QueueFolder {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("pathvane-fuzz-queue-" + std::to_string(::getpid()));
  ~QueueFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const QueueFolder run;
  const std::filesystem::path& folder = run.path;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "00000000000000000000.seg", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const pv::server::WriteQueueSettings settings{folder, 1 << 20, 1 << 20};

  auto opened = pv::server::WriteQueue::Open(settings);
  pv::fuzz::Require(opened.ok(), "any segment content opens");
  auto batch = (*opened)->Peek(100000, 1 << 22);
  pv::fuzz::Require(batch.ok(), "what was kept reads back");
  std::size_t kept = 0;
  for (const std::string& r : batch->records) kept += 8 + r.size();
  pv::fuzz::Require(kept <= size, "nothing is read that was not in the file");
  // A segment left without a whole record holds nothing to send and is removed.
  const std::uintmax_t left = std::filesystem::file_size(folder / "00000000000000000000.seg", ec);
  pv::fuzz::Require(kept == 0 ? ec || left == 0 : !ec && left == kept, "the segment is cut to its whole records");
  auto appended = (*opened)->Append("after the cut");
  pv::fuzz::Require(appended.ok(), "an append after the cut is written");
  opened = pv::Error{"closed"};

  auto again = pv::server::WriteQueue::Open(settings);
  pv::fuzz::Require(again.ok(), "the queue opens again");
  auto all = (*again)->Peek(100000, 1 << 22);
  pv::fuzz::Require(all.ok() && all->records.size() == batch->records.size() + (*appended ? 1 : 0),
                    "every kept record and the new one are there");
  if (*appended) pv::fuzz::Require(all->records.back() == "after the cut", "the new record reads back whole");
  return 0;
}
