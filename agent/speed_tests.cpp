// The speed test: the list of tests, the download task and the test data stream.
#include "agent/speed_tests.h"

#include <charconv>
#include <mutex>
#include <random>
#include <thread>

#include "common/http/series_members.h"
#include "common/base/counts.h"
#include "common/base/text.h"
#include "common/base/retention.h"
#include "common/client/stream_download.h"
#include "common/http/decode_json_body.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"

namespace pv::agent {
namespace {

constexpr std::chrono::milliseconds kDownloadLimit{60000};

std::mutex gSpeedTestsLock;
std::vector<SpeedTestStruct> gSpeedTests;

// The answer form of a record: AuthToken empty, the stream members after the original ones.
std::string forAnswer(SpeedTestStruct t) {
  t.AuthToken.clear();
  return WithMembers(json::Encode(t), t.members);
}

}  // namespace

void ResetSpeedTests() {
  std::lock_guard<std::mutex> lock(gSpeedTestsLock);
  gSpeedTests.clear();
}

DownloadOutcome DownloadTestData(const std::string& uri, const std::string& token, std::chrono::milliseconds limit) {
  client::Answer a = client::DownloadDiscarding(uri, {"Authorization: Bearer " + token}, limit);
  DownloadOutcome out;
  out.answered = a.answered;
  out.status = a.status;
  out.broken = !a.ok();
  out.bytes = a.bytes;
  out.headersAfter = a.headersAfter;
  out.endedAfter = a.endedAfter;
  out.busiestThreadNs = std::max(a.readerCpuNs, a.receiverCpuNs);
  out.busiestThreadSwitches = a.readerCpuNs >= a.receiverCpuNs ? a.readerSwitches : a.receiverSwitches;
  if (auto cpu = a.trailers.find(AsciiLower(kCpuTrailer)); cpu != a.trailers.end())
    out.sendingCpu = ParseCpuTrailer(cpu->second);
  out.socketWaitNs = a.socketWaitNs;
  if (auto w = a.trailers.find(AsciiLower(kWaitsTrailer)); w != a.trailers.end() && out.sendingCpu) {
    if (std::optional<StreamWaits> waits = ParseWaitsTrailer(w->second)) {
      out.sendingCpu->busiestSwitches = waits->switches;
      out.sendingSocketWaitNs = waits->socketWaitNs;
    }
  }
  return out;
}

StreamFigures DownloadStreams(const std::string& uri, const std::string& token, int streams,
                              std::chrono::milliseconds limit) {
  StreamFigures figures;
  figures.streams = streams;
  figures.each.resize(static_cast<std::size_t>(streams));
  // The download threads end before the figures are read: each stream reports its own threads'
  // time, and the process's clock keeps what ended threads used.
  const std::int64_t processBefore = ProcessCpuNs();
  const SpeedClock::time_point start = SpeedClock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    try {
      threads.emplace_back([&, i] {
        DownloadOutcome& o = figures.each[static_cast<std::size_t>(i)];
        const auto began = SpeedClock::now() - start;
        o = DownloadTestData(StreamUri(uri, streams, i + 1), token, limit);
        o.headersAfter += began;
        o.endedAfter += began;
      });
    } catch (const std::system_error&) {
      figures.each[static_cast<std::size_t>(i)].broken = true;  // no thread for it: a stream that never ran
    }
  }
  for (std::thread& t : threads) t.join();
  figures.fetchingCpu.wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(SpeedClock::now() - start).count();
  figures.fetchingCpu.processNs = ProcessCpuNs() - processBefore;
  for (const DownloadOutcome& o : figures.each) {
    if (o.busiestThreadNs >= figures.fetchingCpu.busiestThreadNs) {
      figures.fetchingCpu.busiestSwitches = o.busiestThreadSwitches;
      figures.fetchingSocketWaitNs = o.socketWaitNs;
    }
    figures.fetchingCpu.busiestThreadNs = std::max(figures.fetchingCpu.busiestThreadNs, o.busiestThreadNs);
  }
  figures.sendingCpu = SendingCpuOf(figures.each, &figures.sendingSocketWaitNs);
  return figures;
}

std::vector<ResultDataStruct> SpeedResults(const DownloadOutcome& o) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::int64_t rtt = duration_cast<milliseconds>(o.headersAfter).count();
  // A duration that measures 0 ms counts as 1 ms, so a tiny exchange still has a rate.
  std::int64_t duration = std::max<std::int64_t>(1, duration_cast<milliseconds>(o.endedAfter).count());
  std::int64_t rate = o.bytes / duration;  // bytes per millisecond
  Logf("Speed: %sps, Size of test load: %s, RTT: %lld ms", BitCountSI(rate * 1000).c_str(),
       ByteCountIEC(o.bytes).c_str(), static_cast<long long>(rtt));
  // A refusal (401) or any other non-200 answer is not a measurement of the test data.
  std::string status = (o.broken || o.status != 200) ? "failed" : "success";
  return {ResultDataStruct{"RTT", status, "ms", std::to_string(rtt)},
          ResultDataStruct{"Throughput", status, "Bps", std::to_string(rate * 8000)},
          ResultDataStruct{"Data Size", status, "KB", std::to_string(o.bytes / 1024)}};
}

void TestSpeed(SpeedTestStruct test) {
  if (test.streams == 0) {
    DownloadOutcome outcome = DownloadTestData(test.uri, test.AuthToken, kDownloadLimit);
    if (outcome.answered) test.Data = SpeedResults(outcome);
  } else {
    StreamFigures figures = DownloadStreams(test.uri, test.AuthToken, test.streams, kDownloadLimit);
    DownloadOutcome total = TotalOf(figures.each);
    if (total.answered) {
      test.Data = SpeedResults(total);
    } else {
      figures.each.clear();  // no figures without an answer, as the original items
    }
    test.members = StreamMembers(figures);
  }
  test.state = "complete";
  std::lock_guard<std::mutex> lock(gSpeedTestsLock);
  std::erase_if(gSpeedTests, [&](const SpeedTestStruct& t) { return t.uuid == test.uuid; });
  gSpeedTests.push_back(std::move(test));
}

void TestSpeedPost(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  Log("Speed test initiated by " + http::BasicAuth(r).username);
  SpeedRequest input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  Result<int> streams = StreamCountOf(input);
  if (!streams.ok()) {
    http::Error(w, streams.message(), 400);
    return;
  }
  SpeedTestStruct test;
  test.streams = *streams;
  if (test.streams > 0) {
    StreamFigures pending;
    pending.streams = test.streams;
    test.members = StreamMembers(pending);
  }
  test.uri = input.hostname;
  test.state = "pending";
  test.uuid = NewUUID();
  test.AuthToken = input.AuthToken;
  test.created = SpeedClock::now();
  {
    std::lock_guard<std::mutex> lock(gSpeedTestsLock);
    sweepStale(gSpeedTests, SpeedClock::now(), kSpeedTestRetention);
    gSpeedTests.push_back(test);
    std::thread(TestSpeed, test).detach();
  }
  WriteJSON(w, forAnswer(test));
}

void TestSpeedGet(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  std::string reference = r.vars["Reference"];
  Log("Get Speed test result requested by " + http::BasicAuth(r).username);
  std::optional<SpeedTestStruct> found;
  {
    std::lock_guard<std::mutex> lock(gSpeedTestsLock);
    found = findAndSweep(gSpeedTests, reference, SpeedClock::now(), kSpeedTestRetention);
  }
  WriteJSON(w, forAnswer(found ? *found : SpeedTestStruct{}));
}

}  // namespace pv::agent
