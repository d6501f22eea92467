// The roll-up tiers' files: framing, appends, folds, reads, recovery at opening and expiry.
#include "server/jobs/rollup_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/base/process_log.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

// Stands for no fold yet and no open day. It lies below every period a record may name, so tests
// such as hour > hourMark and std::max(mark, period) work without a special case.
constexpr std::int64_t kNoMark = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMinuteUs = 60'000'000;
constexpr std::int64_t kHourUs = 60 * kMinuteUs;
constexpr std::int64_t kDayUs = 24 * kHourUs;
// The times a record may name: within the years 1 to 9999, as the job records write them, so
// that every period converts to a date and to microseconds without overflow.
constexpr std::int64_t kTimeLimitUs = 253402300800LL * 1'000'000;
// Minute files kept open for appends at once, at most; past it they are all closed.
constexpr std::size_t kOpenFileLimit = 512;

// Rounds towards minus infinity, where plain division rounds towards zero. Without it the hours on
// both sides of 1970 would share number 0: floorDiv(-1, 24) is 0 - 1 = -1, while floorDiv(-24, 24)
// stays -1 because nothing remains.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t micros(JobTime t) { return t.time_since_epoch().count(); }
std::int64_t periodOf(JobTime t, std::int64_t unit) { return floorDiv(micros(t), unit); }
JobTime timeOf(std::int64_t us) { return JobTime(microseconds(us)); }


std::chrono::year_month_day dateOfDay(std::int64_t day) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}

std::string minuteFileName(std::int64_t day) {
  const auto d = dateOfDay(day);
  char name[32];
  std::snprintf(name, sizeof name, "m-%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return name;
}

// Goes by way of the day, so hours before 1970 find their year too: hour -1 is on day -1, which is
// in 1969.
int yearOfHour(std::int64_t hour) { return static_cast<int>(dateOfDay(floorDiv(hour, 24)).year()); }
std::string hourFileName(int year) { return "h-" + std::to_string(year); }

// The first day of a minute file's name, or nullopt for another name.
std::optional<std::int64_t> dayOfMinuteFile(const std::string& name) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  // The tail character is there to fail: a name with anything after the day converts four items
  // instead of three and is refused, as "m-2024-05-01x" would be.
  if (std::sscanf(name.c_str(), "m-%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Refuses a date the calendar does not have, such as February 30, which sys_days would otherwise
  // turn into a day in March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

std::optional<int> yearOfHourFile(const std::string& name) {
  int y = 0;
  char tail = 0;
  if (std::sscanf(name.c_str(), "h-%4d%c", &y, &tail) != 1) return std::nullopt;
  return y;
}

std::int64_t yearStartUs(int year) {
  return std::chrono::sys_days(std::chrono::year(year) / 1 / 1).time_since_epoch().count() * kDayUs;
}

// Has to be called before anything else that may set errno, which is why callers keep its text
// before they close a descriptor.
std::string errnoText() { return std::strerror(errno); }

// The whole content of a file; nullopt when it does not exist, an error when it cannot be read.
Result<std::optional<std::string>> readWhole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error{"open " + p.string() + ": " + errnoText()};
  }
  std::string out;
  struct stat st {};
  // The size is just a hint for the reservation. The loop below reads until read() returns 0, so a
  // wrong size or a failed fstat does no harm to the content.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errnoText();
      ::close(fd);
      return Error{"read " + p.string() + ": " + why};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Walks the frames of `content`, handing each payload to `each`; returns the length of the
// whole frames (the rest is a torn tail).
template <class F>
std::size_t walkFrames(std::string_view content, F&& each) {
  // ReadFrame moves `in` past a frame when that frame is whole and leaves it alone otherwise, so
  // what remains in `in` at the end is exactly the part that is not counted.
  std::string_view in = content;
  std::string_view payload;
  while (!in.empty() && ReadFrame(in, payload)) each(payload);
  return content.size() - in.size();
}

// Checks a file's frames and cuts a torn tail off; nullopt content when the file is missing.
Result<std::optional<std::string>> recoverFile(const fs::path& p, RollupOpening& opening) {
  Result<std::optional<std::string>> content = readWhole(p);
  if (!content.ok() || !*content) return content;
  std::string& c = **content;
  ++opening.files;
  // The walk stops at the first frame that is short or fails its checksum. Everything from that
  // point on is cut, since a frame's start is known from the end of the one before it.
  const std::size_t whole = walkFrames(c, [&](std::string_view) { ++opening.records; });
  if (whole < c.size()) {
    std::error_code ec;
    fs::resize_file(p, whole, ec);
    if (ec) return Error{"cut " + p.string() + ": " + ec.message()};
    Logf("Roll-up file %s: cut %zu bytes after its last whole record", p.c_str(), c.size() - whole);
    ++opening.cutFiles;
    opening.cutBytes += c.size() - whole;
    // Keeps the returned text equal to the file, so the caller walks the same records that were
    // counted here.
    c.resize(whole);
  }
  return content;
}

// The key of byName_. The line breaks keep neighbouring fields apart: without them source "a" with
// destination "bc" would give the same key as "ab" with "c".
std::string seriesName(const RollupSeries& s) {
  std::string name(KindName(s.kind));
  name.append(1, '\n').append(s.source).append(1, '\n').append(s.destination).append(1, '\n').append(s.port);
  return name;
}

void appendText(std::string& out, std::string_view s) {
  AppendVarint(out, s.size());
  out.append(s);
}

bool readText(std::string_view& in, std::string& s) {
  std::uint64_t n = 0;
  // The length is compared with what is left before it is used, so a damaged length fails here
  // instead of taking bytes that are not there.
  if (!ReadVarint(in, n) || n > in.size()) return false;
  s.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Layout: 's', the id, one byte for the kind, the time of the first result, then source,
// destination and port, each led by its length. ZigZag keeps times shortly before 1970 as short as
// those shortly after. readSeriesRecord must take the fields in the same order.
std::string seriesRecord(const RollupSeriesInfo& info) {
  std::string p = "s";
  AppendVarint(p, info.id);
  p.push_back(static_cast<char>(info.series.kind));
  AppendVarint(p, ZigZag(micros(info.first)));
  appendText(p, info.series.source);
  appendText(p, info.series.destination);
  appendText(p, info.series.port);
  return p;
}

// Reads what seriesRecord writes and refuses id 0, an id beyond 32 bits, an unknown kind, a time
// out of range and bytes left over. On false `info` may be partly filled, so it is used after true
// alone.
bool readSeriesRecord(std::string_view in, RollupSeriesInfo& info) {
  std::uint64_t id = 0, first = 0;
  if (in.empty() || in[0] != 's') return false;
  in.remove_prefix(1);
  if (!ReadVarint(in, id) || id == 0 || id > std::numeric_limits<std::uint32_t>::max() || in.empty()) return false;
  const auto kind = static_cast<std::uint8_t>(in[0]);
  in.remove_prefix(1);
  if (kind > static_cast<std::uint8_t>(JobKind::kOther) || !ReadVarint(in, first)) return false;
  info.id = static_cast<std::uint32_t>(id);
  info.series.kind = static_cast<JobKind>(kind);
  const std::int64_t firstUs = UnZigZag(first);
  if (firstUs < -kTimeLimitUs || firstUs > kTimeLimitUs) return false;
  info.first = timeOf(firstUs);
  return readText(in, info.series.source) && readText(in, info.series.destination) &&
         readText(in, info.series.port) && in.empty();
}

// A result of the 1-minute tier: 'r', the minute of its day, flags (1 failed, 2 a value
// follows), the value, the loss in hundredths of a percent.
std::string minuteRecord(std::int64_t minuteOfDay, const RollupSample& s) {
  std::string p = "r";
  AppendVarint(p, static_cast<std::uint64_t>(minuteOfDay));
  // A value that is missing, negative, infinite or not a number is stored as no value.
  // readMinuteRecord refuses such numbers, and would drop the whole result with them.
  const bool valued = s.value && std::isfinite(*s.value) && *s.value >= 0;
  p.push_back(static_cast<char>((s.failed ? 1 : 0) | (valued ? 2 : 0)));
  if (valued) {
    // Four bytes instead of eight, at the price of precision: about seven significant digits
    // remain. The bytes are in the machine's own order, and the reader copies them back the same
    // way.
    const auto f = static_cast<float>(*s.value);
    char b[4];
    std::memcpy(b, &f, 4);
    p.append(b, 4);
  }
  // Clamped first, so the stored number stays within the 0 to 10000 the reader accepts. A loss of
  // 33.333 percent becomes 3333 and reads back as 33.33.
  AppendVarint(p, static_cast<std::uint64_t>(std::llround(std::clamp(s.lossPercent, 0.0, 100.0) * 100)));
  return p;
}

bool readMinuteRecord(std::string_view in, std::int64_t& minuteOfDay, RollupSample& s) {
  std::uint64_t minute = 0, loss = 0;
  if (in.empty() || in[0] != 'r') return false;
  in.remove_prefix(1);
  // A day has minutes 0 to 1439. A larger number would place the result in the next day, outside
  // the file it was found in.
  if (!ReadVarint(in, minute) || minute >= 1440 || in.empty()) return false;
  const auto flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  s = RollupSample{};
  s.failed = flags & 1;
  if (flags & 2) {
    float f = 0;
    if (in.size() < 4) return false;
    std::memcpy(&f, in.data(), 4);
    in.remove_prefix(4);
    if (!std::isfinite(f) || f < 0) return false;
    s.value = f;
  }
  if (!ReadVarint(in, loss) || loss > 10000 || !in.empty()) return false;
  s.lossPercent = static_cast<double>(loss) / 100;
  minuteOfDay = static_cast<std::int64_t>(minute);
  return true;
}

// A summary of the hour or day tier: 'f' (the fold of a closed period) or 'd' (a result that
// came after its period was folded), the period, the summary.
std::string summaryRecord(char tag, std::int64_t period, const RollupSummary& s) {
  std::string p(1, tag);
  AppendVarint(p, ZigZag(period));
  EncodeSummary(s, p);
  return p;
}

// `unit`: the length of the tier's period in microseconds; a period outside kTimeLimitUs is refused.
bool readSummaryRecord(std::string_view in, std::int64_t unit, char& tag, std::int64_t& period, RollupSummary& s) {
  std::uint64_t z = 0;
  if (in.empty() || (in[0] != 'f' && in[0] != 'd')) return false;
  tag = in[0];
  in.remove_prefix(1);
  // The summary has to end exactly where the record does; leftover bytes mean that the record is
  // not one of these.
  if (!ReadVarint(in, z) || !DecodeSummary(in, s) || !in.empty()) return false;
  period = UnZigZag(z);
  // Callers multiply the period by its unit, so the bound is what keeps that product from
  // overflowing. For hours it is 70389528 either way, for days 2932897.
  return period >= -kTimeLimitUs / unit && period <= kTimeLimitUs / unit;
}

// Writes all of `data` or gives an error. A short write continues from where it stopped, and a
// signal's interruption is retried.
Status writeAll(int fd, std::string_view data, const fs::path& p) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? errnoText() : "nothing written";
      // Take back the part of the record that reached the file, so the next append follows a whole one.
      if (done > 0) {
        // With 100 bytes in the file and 7 of a 20-byte record written before the failure, the end
        // is at 107 and the file is cut back to 100. Left in place, the 7 bytes would make the
        // next opening cut every record after them.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end >= static_cast<off_t>(done)) (void)!::ftruncate(fd, end - static_cast<off_t>(done));
      }
      return Error{"write " + p.string() + ": " + why};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// O_APPEND sends each write to the file's current end, so after writeAll has shortened a file the
// next record needs no seek to land in the right place.
int openAppend(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); }

}  // namespace

// A frame is the payload's length, the payload, and the payload's CRC-32 with its lowest byte
// first. The payload must not be empty, as ReadFrame refuses length 0.
void AppendFrame(std::string& out, std::string_view payload) {
  AppendVarint(out, payload.size());
  out.append(payload);
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
}

// Takes one frame off the front of `in`. On false both arguments are as they were, which
// walkFrames relies on to tell where the whole frames end. The payload is a view into the caller's
// text and lives no longer than that.
bool ReadFrame(std::string_view& in, std::string_view& payload) {
  std::string_view rest = in;
  std::uint64_t n = 0;
  // Length 0 is refused because the CRC-32 of no bytes is 0, so a tail filled with zero bytes
  // would otherwise pass as frames. The test n > rest.size() comes before the subtraction, which
  // would wrap around without it.
  if (!ReadVarint(rest, n) || n == 0 || n > rest.size() || rest.size() - n < 4) return false;
  const std::string_view body = rest.substr(0, n);
  std::uint32_t stored = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would spread
  // its sign over the higher bits of the checksum.
  for (int i = 0; i < 4; ++i) stored |= static_cast<std::uint32_t>(static_cast<unsigned char>(rest[n + i])) << (8 * i);
  const auto crc = static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  if (crc != stored) return false;
  payload = body;
  in = rest.substr(n + 4);
  return true;
}

std::chrono::seconds TierPeriod(RollupTier tier) {
  switch (tier) {
    case RollupTier::kMinute: return std::chrono::minutes(1);
    case RollupTier::kHour: return std::chrono::hours(1);
    case RollupTier::kDay: break;
  }
  return std::chrono::hours(24);
}

std::string_view TierName(RollupTier tier) {
  switch (tier) {
    case RollupTier::kMinute: return "1-minute";
    case RollupTier::kHour: return "1-hour";
    case RollupTier::kDay: break;
  }
  return "1-day";
}

// What is held in memory for one series. Results reach the minute file at once, while their hours
// and days gather in the two maps until they close. The summaries in the maps are not on disk, but
// Open can rebuild them from the minute files and the two marks.
struct RollupStore::State {
  RollupSeriesInfo info;
  fs::path dir;
  int minuteFd = -1;
  std::int64_t minuteDay = kNoMark;  // the day of minuteFd
  std::int64_t hourMark = kNoMark;   // every hour up to it is folded
  // The same for days. The two marks move separately: during a day its early hours may be folded
  // while the day itself is still open.
  std::int64_t dayMark = kNoMark;
  // Holds periods later than the marks alone. The order of the keys matters, because foldLocked
  // takes the oldest from the front and so the marks can only rise.
  std::map<std::int64_t, RollupSummary> openHours, openDays;
};

RollupStore::RollupStore() = default;

// Takes no lock, so no other thread may still be using the store. Open hours and days are not
// written here; the next opening gets them from the minute files.
RollupStore::~RollupStore() {
  closeAllLocked();
  if (seriesFd_ >= 0) ::close(seriesFd_);
}

bool RollupStore::IsOpen() const {
  std::shared_lock lock(mu_);
  return open_;
}

// The caller holds mu_ for writing, or is the destructor. Clearing minuteDay along with the
// descriptor lets the next result of a series open its file again, whatever its day.
void RollupStore::closeAllLocked() {
  for (auto& st : states_) {
    if (st->minuteFd >= 0) ::close(st->minuteFd);
    st->minuteFd = -1;
    st->minuteDay = kNoMark;
  }
  openFiles_ = 0;
}

// Recovers the series table first, then each series' marks, then the minutes that the marks leave
// open. open_ is set at the very end, so after a failed opening Add and Fold give an error, Expire
// removes nothing and Read is empty.
Result<RollupOpening> RollupStore::Open(const fs::path& folder) {
  std::unique_lock lock(mu_);
  RollupOpening opening;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error{"make " + folder.string() + ": " + ec.message()};
  folder_ = folder;
  Result<std::optional<std::string>> table = recoverFile(folder / "series", opening);
  if (!table.ok()) return table.error();
  if (*table) {
    walkFrames(**table, [&](std::string_view payload) {
      RollupSeriesInfo info;
      if (!readSeriesRecord(payload, info)) return;
      auto it = byID_.find(info.id);
      if (it != byID_.end()) {  // a later record of a series moves its first result earlier
        it->second->info.first = std::min(it->second->info.first, info.first);
        return;
      }
      auto st = std::make_unique<State>();
      st->info = info;
      st->dir = folder / std::to_string(info.id);
      // Both maps point at the State itself, which the unique_ptr in states_ owns. The pointers
      // stay good when the vector grows, because the State does not move.
      byID_[info.id] = st.get();
      byName_[seriesName(info.series)] = st.get();
      nextID_ = std::max(nextID_, info.id + 1);
      states_.push_back(std::move(st));
    });
  }
  // A folder whose series record was lost to a torn tail keeps its number out of use.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Fewer than ten digits means at most 999999999, which fits 32 bits and cannot make stoul
    // throw. A folder "7" without a record puts the next id at 8 or more, so a new series does not
    // take over its old files.
    if (!name.empty() && name.size() < 10 && std::all_of(name.begin(), name.end(), ::isdigit))
      nextID_ = std::max<std::uint32_t>(nextID_, static_cast<std::uint32_t>(std::stoul(name)) + 1);
  }
  // When the last opening ended its checks (see below).
  std::optional<fs::file_time_type> previous;
  // A stamp that is missing, unreadable or not a plain number leaves `previous` empty, and then no
  // minute file is skipped.
  if (Result<std::optional<std::string>> mark = readWhole(folder / "opened"); mark.ok() && *mark) {
    long long ns = 0;  // on the file clock, whose epoch may lie ahead: negative is fine
    const std::string& text = **mark;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), ns);
    if (err == std::errc() && end == text.data() + text.size() && !text.empty())
      previous = fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::nanoseconds(ns)));
  }
  // Taken before the minute files are checked, so a file written while the checks run is newer
  // than the stamp.
  const fs::file_time_type openedAt = fs::file_time_type::clock::now();
  // Opened after recoverFile has cut the table's torn tail; a record appended behind such a tail
  // would be lost at the next opening.
  seriesFd_ = openAppend(folder / "series");
  if (seriesFd_ < 0) return Error{"open " + (folder / "series").string() + ": " + errnoText()};

  for (auto& stp : states_) {
    State& st = *stp;
    std::vector<fs::path> minuteFiles, hourFiles;
    for (const auto& entry : fs::directory_iterator(st.dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (dayOfMinuteFile(name)) minuteFiles.push_back(entry.path());
      if (yearOfHourFile(name)) hourFiles.push_back(entry.path());
    }
    // The fold marks first, then the periods the marks leave open are rebuilt from the minutes.
    auto marks = [&](const fs::path& p, std::int64_t unit, std::int64_t& mark) -> Status {
      Result<std::optional<std::string>> c = recoverFile(p, opening);
      if (!c.ok()) return c.error();
      if (*c) {
        walkFrames(**c, [&](std::string_view payload) {
          char tag = 0;
          std::int64_t period = 0;
          RollupSummary s;
          // Only an 'f' record proves that a period was closed. A 'd' record adds to a period
          // folded earlier and does not move the mark.
          if (readSummaryRecord(payload, unit, tag, period, s) && tag == 'f') mark = std::max(mark, period);
        });
      }
      return {};
    };
    for (const fs::path& p : hourFiles)
      if (Status s = marks(p, kHourUs, st.hourMark); !s.ok()) return s.error();
    if (Status s = marks(st.dir / "d", kDayUs, st.dayMark); !s.ok()) return s.error();
    // A minute file is read when the open periods need it, or when it may have changed since the
    // last opening checked it (a day's margin for clocks set back); the others were whole then
    // and have not been written since.
    const std::int64_t rebuildFrom = std::min(st.hourMark == kNoMark ? kNoMark : floorDiv(st.hourMark + 1, 24),
                                              st.dayMark == kNoMark ? kNoMark : st.dayMark + 1);
    for (const fs::path& p : minuteFiles) {
      const std::int64_t day = *dayOfMinuteFile(p.filename().string());
      // With hourMark 49 and dayMark 1 the limits are 50 / 24 = 2 and 1 + 1 = 2, so day 2 must be
      // read and day 1 may be skipped. Without a mark the limit is kNoMark, no day is below it and
      // every file is read.
      if (previous && day < rebuildFrom) {
        const auto written = fs::last_write_time(p, ec);
        if (!ec && written < *previous - std::chrono::hours(24)) {
          ++opening.skippedFiles;
          continue;
        }
      }
      Result<std::optional<std::string>> c = recoverFile(p, opening);
      if (!c.ok()) return c.error();
      if (!*c) continue;
      walkFrames(**c, [&](std::string_view payload) {
        std::int64_t minute = 0;
        RollupSample sample;
        if (!readMinuteRecord(payload, minute, sample)) return;
        const std::int64_t us = day * kDayUs + minute * kMinuteUs;
        // Each tier goes by its own mark. If hours up to 09:00 are folded but the day is not, a
        // result of 08:15 is left out of the hours and still counted in the day. A file read just
        // for its check adds nothing to either.
        if (floorDiv(us, kHourUs) > st.hourMark) st.openHours[floorDiv(us, kHourUs)].Add(sample);
        if (day > st.dayMark) st.openDays[day].Add(sample);
      });
    }
  }
  // Every file is whole now: the next opening need check only those written after this one.
  const std::string stamp = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(openedAt.time_since_epoch()).count());
  // Written aside, synced and renamed, so that a crash leaves the old stamp or the new one but not
  // half a number.
  const fs::path tmp = folder / ".opened.new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{"open " + tmp.string() + ": " + errnoText()};
  Status written = writeAll(fd, stamp, tmp);
  if (written.ok() && ::fsync(fd) != 0) written = Error{"sync " + tmp.string() + ": " + errnoText()};
  ::close(fd);
  if (written.ok() && ::rename(tmp.c_str(), (folder / "opened").c_str()) != 0)
    written = Error{"rename " + tmp.string() + ": " + errnoText()};
  if (!written.ok()) return written.error();
  open_ = true;
  opening.series = states_.size();
  return opening;
}

// Finds the state of a series, or makes one. A result earlier than the first one known writes a
// second record with the same id, from which Open takes the earlier time. Returns null with
// `failed` set when something could not be written.
RollupStore::State* RollupStore::stateLocked(const RollupSeries& series, JobTime at, Status& failed) {
  const std::string name = seriesName(series);
  auto it = byName_.find(name);
  State* st = it == byName_.end() ? nullptr : it->second;
  if (st && at >= st->info.first) return st;
  RollupSeriesInfo info{st ? st->info.id : nextID_, series, at};
  std::string frame;
  AppendFrame(frame, seriesRecord(info));
  if (!st) {
    // The folder comes before the record, so a series in the table has a place for its files. If
    // the record then fails, nextID_ has not moved and the next try finds the folder already made.
    std::error_code ec;
    const fs::path dir = folder_ / std::to_string(info.id);
    fs::create_directories(dir, ec);
    if (ec) {
      failed = Error{"make " + dir.string() + ": " + ec.message()};
      return nullptr;
    }
  }
  if (Status s = writeAll(seriesFd_, frame, folder_ / "series"); !s.ok()) {
    failed = s;
    return nullptr;
  }
  // Memory changes after the record is written, so it does not claim a series or a first time that
  // the table lacks.
  if (st) {
    st->info.first = at;
    return st;
  }
  auto fresh = std::make_unique<State>();
  fresh->info = info;
  fresh->dir = folder_ / std::to_string(info.id);
  st = fresh.get();
  byID_[info.id] = st;
  byName_[name] = st;
  states_.push_back(std::move(fresh));
  ++nextID_;
  return st;
}

// Frames the payload and appends it. With keepOpen an open minuteFd is used without a look at
// `file`, so the caller must have closed it when the day changed, as Add does.
Status RollupStore::appendLocked(State& st, const fs::path& file, std::string_view payload, bool keepOpen) {
  std::string frame;
  AppendFrame(frame, payload);
  if (keepOpen) {
    if (st.minuteFd < 0) {
      // Closing them all needs no record of which was used last; the series still receiving
      // results open their files again one by one.
      if (openFiles_ >= kOpenFileLimit) closeAllLocked();
      st.minuteFd = openAppend(file);
      if (st.minuteFd < 0) return Error{"open " + file.string() + ": " + errnoText()};
      ++openFiles_;
    }
    return writeAll(st.minuteFd, frame, file);
  }
  const int fd = openAppend(file);
  if (fd < 0) return Error{"open " + file.string() + ": " + errnoText()};
  Status s = writeAll(fd, frame, file);
  ::close(fd);
  return s;
}

// Stores the result in its minute file first, since that is what the open hours and days are
// rebuilt from, then counts it in its hour and day, then folds what has closed. An error from a
// later step leaves the earlier steps done.
Status RollupStore::Add(const RollupSeries& series, JobTime at, const RollupSample& sample, JobTime now) {
  std::unique_lock lock(mu_);
  if (!open_) return Error{"the roll-ups are not open"};
  Status failed;
  State* st = stateLocked(series, at, failed);
  if (!st) return failed;
  const std::int64_t us = micros(at);
  const std::int64_t day = floorDiv(us, kDayUs);
  const std::int64_t hour = floorDiv(us, kHourUs);
  // The newest day's file stays open for the appends that follow; an older day's is opened once.
  const bool current = day >= st->minuteDay;
  // The first result of a newer day closes the previous day's file. A late result from an older
  // day leaves the open file alone and goes through a descriptor of its own.
  if (current && day != st->minuteDay && st->minuteFd >= 0) {
    ::close(st->minuteFd);
    st->minuteFd = -1;
    --openFiles_;
  }
  if (current) st->minuteDay = day;
  // `day` is rounded down, so the difference is never negative: 90 seconds after midnight gives
  // minute 1, before 1970 as well as after.
  const std::string record = minuteRecord(floorDiv(us - day * kDayUs, kMinuteUs), sample);
  if (Status s = appendLocked(*st, st->dir / minuteFileName(day), record, current); !s.ok()) return s;
  // Once an hour is folded its summary is in an append-only file. With hourMark 100, a result of
  // hour 99 becomes a 'd' record of its own, which Read merges with the fold.
  if (hour > st->hourMark) {
    st->openHours[hour].Add(sample);
  } else {
    RollupSummary one;
    one.Add(sample);
    if (Status s = appendLocked(*st, st->dir / hourFileName(yearOfHour(hour)), summaryRecord('d', hour, one), false);
        !s.ok())
      return s;
  }
  if (day > st->dayMark) {
    st->openDays[day].Add(sample);
  } else {
    RollupSummary one;
    one.Add(sample);
    if (Status s = appendLocked(*st, st->dir / "d", summaryRecord('d', day, one), false); !s.ok()) return s;
  }
  // Covers this series alone. Series that receive no more results have their last periods closed
  // by Fold.
  return foldLocked(*st, now);
}

// Writes out the periods that ended before the one `now` is in: at 11:00 the hour of 10:00 goes,
// the hour of 11:00 stays. A failed append stops here and keeps the period in memory for the next
// call.
Status RollupStore::foldLocked(State& st, JobTime now) {
  const std::int64_t nowHour = periodOf(now, kHourUs);
  while (!st.openHours.empty() && st.openHours.begin()->first < nowHour) {
    const auto& [hour, summary] = *st.openHours.begin();
    if (Status s = appendLocked(st, st.dir / hourFileName(yearOfHour(hour)), summaryRecord('f', hour, summary), false);
        !s.ok())
      return s;
    // `hour` refers to the key inside the map, so the mark must be taken before erase destroys it.
    // Moving the mark also sends later results of this hour to 'd' records.
    st.hourMark = hour;
    st.openHours.erase(st.openHours.begin());
  }
  const std::int64_t nowDay = periodOf(now, kDayUs);
  while (!st.openDays.empty() && st.openDays.begin()->first < nowDay) {
    const auto& [day, summary] = *st.openDays.begin();
    if (Status s = appendLocked(st, st.dir / "d", summaryRecord('f', day, summary), false); !s.ok()) return s;
    st.dayMark = day;
    st.openDays.erase(st.openDays.begin());
  }
  return {};
}

Status RollupStore::Fold(JobTime now) {
  std::unique_lock lock(mu_);
  if (!open_) return Error{"the roll-ups are not open"};
  Status first;
  // A series that fails does not hold up the others; the first error is the one returned.
  for (auto& st : states_) {
    Status s = foldLocked(*st, now);
    if (!s.ok() && first.ok()) first = s;
  }
  return first;
}

// Removes what is older than each tier's retention; a retention of 0 or less keeps the tier for
// good. The result counts the files removed plus the day files rewritten.
std::size_t RollupStore::Expire(JobTime now, const TierRetention& keep) {
  std::unique_lock lock(mu_);
  if (!open_) return 0;
  std::size_t removed = 0;
  const std::int64_t nowUs = micros(now);
  const std::int64_t minuteCut = nowUs - std::chrono::duration_cast<microseconds>(keep.minute).count();
  const std::int64_t hourCut = nowUs - std::chrono::duration_cast<microseconds>(keep.hour).count();
  const std::int64_t dayCut = nowUs - std::chrono::duration_cast<microseconds>(keep.day).count();
  for (auto& stp : states_) {
    State& st = *stp;
    std::error_code ec;
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(st.dir, ec)) {
      const std::string name = entry.path().filename().string();
      // A file goes when its whole day is past the cut. Keeping 7 days at noon of day 20 puts the
      // cut at noon of day 13: day 12 ended before it and goes, day 13 stays.
      if (auto day = dayOfMinuteFile(name); day && keep.minute.count() > 0 && (*day + 1) * kDayUs <= minuteCut) {
        // The descriptor is closed first, because appends through it would otherwise go on into a
        // file that no longer has a name.
        if (*day == st.minuteDay && st.minuteFd >= 0) {
          ::close(st.minuteFd);
          st.minuteFd = -1;
          st.minuteDay = kNoMark;
          --openFiles_;
        }
        // Removed after the listing ends, since a change to the folder during the walk may or may
        // not show in it.
        gone.push_back(entry.path());
      }
      // Hour files hold a year, so an hour can outlive its retention until the last hour of its
      // year has passed the cut.
      if (auto year = yearOfHourFile(name); year && keep.hour.count() > 0 && yearStartUs(*year + 1) <= hourCut)
        gone.push_back(entry.path());
    }
    for (const fs::path& p : gone)
      if (fs::remove(p, ec)) ++removed;
    // The day tier is one file: its expired records are left out of a new copy put in its place.
    if (keep.day.count() > 0) {
      const fs::path p = st.dir / "d";
      Result<std::optional<std::string>> c = readWhole(p);
      if (!c.ok() || !*c) continue;
      std::string kept;
      bool dropped = false;
      walkFrames(**c, [&](std::string_view payload) {
        char tag = 0;
        std::int64_t period = 0;
        RollupSummary s;
        if (readSummaryRecord(payload, kDayUs, tag, period, s) && (period + 1) * kDayUs <= dayCut) {
          dropped = true;
          return;
        }
        // A record that cannot be read as a summary is kept as it is, since its age is unknown.
        AppendFrame(kept, payload);
      });
      if (!dropped) continue;
      const fs::path tmp = st.dir / ".d.new";
      const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      const bool ok = writeAll(fd, kept, tmp).ok() && ::fsync(fd) == 0;
      ::close(fd);
      // The rename replaces the file in one step, so a reader finds the old copy or the new one.
      // No descriptor of "d" is kept between appends, so none is left on the old copy.
      if (ok && ::rename(tmp.c_str(), p.c_str()) == 0) ++removed; else fs::remove(tmp, ec);
    }
  }
  return removed;
}

std::vector<RollupSeriesInfo> RollupStore::Series() const {
  std::shared_lock lock(mu_);
  std::vector<RollupSeriesInfo> out;
  out.reserve(byID_.size());
  for (const auto& [id, st] : byID_) out.push_back(st->info);
  return out;
}

// Gives the periods that start in [from, to), oldest first, leaving out those without results.
// Hours asked for from 10:30 to 12:00 give 11:00 alone, as 10:00 starts too early. A file that is
// missing or unreadable adds nothing.
std::vector<RollupPoint> RollupStore::Read(std::uint32_t id, RollupTier tier, JobTime from, JobTime to) const {
  std::shared_lock lock(mu_);
  std::vector<RollupPoint> out;
  auto it = byID_.find(id);
  if (!open_ || it == byID_.end() || to <= from) return out;
  const State& st = *it->second;
  const std::int64_t fromUs = micros(from), toUs = micros(to);
  const std::int64_t unit = std::chrono::duration_cast<microseconds>(TierPeriod(tier)).count();
  std::map<std::int64_t, RollupSummary> periods;
  auto inRange = [&](std::int64_t period) {
    // The limits come first because they make the two products after them safe from overflow.
    return period >= -kTimeLimitUs / unit && period <= kTimeLimitUs / unit && period * unit >= fromUs &&
           period * unit < toUs;
  };
  auto readSummaries = [&](const fs::path& p) {
    Result<std::optional<std::string>> c = readWhole(p);
    if (!c.ok() || !*c) return;
    walkFrames(**c, [&](std::string_view payload) {
      char tag = 0;
      std::int64_t period = 0;
      RollupSummary s;
      // A period may have one fold and several late results, in any number of records; merging
      // them all gives its full summary.
      if (readSummaryRecord(payload, unit, tag, period, s) && inRange(period)) periods[period].Merge(s);
    });
  };
  if (tier == RollupTier::kMinute) {
    // `to` is not part of the range, hence the - 1: a range that ends at midnight does not open
    // the next day's file.
    for (std::int64_t day = floorDiv(fromUs, kDayUs); day <= floorDiv(toUs - 1, kDayUs); ++day) {
      Result<std::optional<std::string>> c = readWhole(st.dir / minuteFileName(day));
      if (!c.ok() || !*c) continue;
      walkFrames(**c, [&](std::string_view payload) {
        std::int64_t minute = 0;
        RollupSample sample;
        if (!readMinuteRecord(payload, minute, sample)) return;
        const std::int64_t period = day * 1440 + minute;
        if (inRange(period)) periods[period].Add(sample);
      });
    }
  } else if (tier == RollupTier::kHour) {
    for (int year = yearOfHour(floorDiv(fromUs, kHourUs)); year <= yearOfHour(floorDiv(toUs - 1, kHourUs)); ++year)
      readSummaries(st.dir / hourFileName(year));
    // Periods not yet folded exist only in memory. They lie past the mark and have no record in
    // the files, so nothing is counted twice.
    for (const auto& [hour, s] : st.openHours)
      if (inRange(hour)) periods[hour].Merge(s);
  } else {
    readSummaries(st.dir / "d");
    for (const auto& [day, s] : st.openDays)
      if (inRange(day)) periods[day].Merge(s);
  }
  out.reserve(periods.size());
  for (auto& [period, s] : periods) out.push_back({timeOf(period * unit), std::move(s)});
  return out;
}

// The order is minute, hour and day files, then the series table. Files with other names, such as
// the opening stamp and temporary copies, are not counted.
std::vector<std::uint64_t> RollupStore::DiskBytes() const {
  std::shared_lock lock(mu_);
  std::vector<std::uint64_t> bytes(4, 0);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    const std::uint64_t size = entry.file_size(ec);
    if (name == "series") bytes[3] += size;
    else if (dayOfMinuteFile(name)) bytes[0] += size;
    else if (yearOfHourFile(name)) bytes[1] += size;
    else if (name == "d") bytes[2] += size;
  }
  return bytes;
}

}  // namespace pv::server
