// The speed test: the list of tests, the download task and the test data stream.
#include "agent/speed_tests.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>
#include <random>
#include <thread>

#include "common/base/counts.h"
#include "common/http/decode_json_body.h"
#include "common/base/process_log.h"
#include "common/base/uuid.h"

namespace pv::agent {
namespace {

constexpr std::chrono::milliseconds kDownloadLimit{60000};
constexpr size_t kBlockSize = 1024;
constexpr size_t kBlocksPerWrite = 64;  // large TLS writes keep the stream cipher-bound
// A stream cannot outlast the write deadline; this only keeps the deadline arithmetic in range.
constexpr std::int64_t kMaxStreamSeconds = 1'000'000;

std::mutex gSpeedTestsLock;
std::vector<SpeedTestStruct> gSpeedTests;

SpeedTestStruct forAnswer(SpeedTestStruct t) {
  t.AuthToken.clear();
  return t;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct DownloadProgress {
  SpeedClock::time_point start;
  SpeedClock::time_point headersAt{};
  bool answered = false;
  std::int64_t bytes = 0;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<DownloadProgress*>(user);
  std::string_view line(data, size * n);
  // The blank line ends a header block; the last block (after any 1xx) is the answer's.
  if (line == "\r\n" || line == "\n") {
    p->headersAt = SpeedClock::now();
    p->answered = true;
  }
  return size * n;
}

size_t onBody(char*, size_t size, size_t n, void* user) {
  static_cast<DownloadProgress*>(user)->bytes += static_cast<std::int64_t>(size * n);
  return size * n;
}

std::string randomBlock() {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string block(kBlockSize, ' ');
  for (char& c : block) c = kChars[pick(gen)];
  return block;
}

}  // namespace

void ResetSpeedTests() {
  std::lock_guard<std::mutex> lock(gSpeedTestsLock);
  gSpeedTests.clear();
}

void sweepStale(std::vector<SpeedTestStruct>& tests, SpeedClock::time_point now) {
  std::erase_if(tests, [now](const SpeedTestStruct& t) { return t.created + kSpeedTestRetention < now; });
}

std::optional<SpeedTestStruct> findAndSweep(std::vector<SpeedTestStruct>& tests, const std::string& reference,
                                            SpeedClock::time_point now) {
  std::optional<SpeedTestStruct> found;
  for (const SpeedTestStruct& t : tests)
    if (t.uuid == reference) found = t;
  sweepStale(tests, now);
  return found;
}

DownloadOutcome DownloadTestData(const std::string& uri, const std::string& token, std::chrono::milliseconds limit) {
  initCurlOnce();
  DownloadOutcome out;
  CURL* curl = curl_easy_init();
  if (!curl) return out;
  DownloadProgress progress;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, uri.c_str());
  // Only web addresses: the address comes from the caller and must not reach local files.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);  // agents present self-signed certificates
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);

  progress.start = SpeedClock::now();
  CURLcode rc = curl_easy_perform(curl);
  SpeedClock::time_point end = SpeedClock::now();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  out.answered = progress.answered;
  out.bytes = progress.bytes;
  out.broken = rc != CURLE_OK;
  if (out.answered) out.headersAfter = progress.headersAt - progress.start;
  out.endedAfter = end - progress.start;
  return out;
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
  DownloadOutcome outcome = DownloadTestData(test.uri, test.AuthToken, kDownloadLimit);
  if (outcome.answered) test.Data = SpeedResults(outcome);
  test.state = "complete";
  std::lock_guard<std::mutex> lock(gSpeedTestsLock);
  std::erase_if(gSpeedTests, [&](const SpeedTestStruct& t) { return t.uuid == test.uuid; });
  gSpeedTests.push_back(std::move(test));
}

void TestSpeedPost(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  Logf("Speed test initiated by %s", http::BasicAuth(r).username.c_str());
  RequestInput input;
  BodyDecodeResult decoded = decodeJSONBody(w, r, input);
  if (!decoded.ok()) {
    AnswerBodyError(w, decoded);
    return;
  }
  SpeedTestStruct test;
  test.uri = input.hostname;
  test.state = "pending";
  test.uuid = NewUUID();
  test.AuthToken = input.AuthToken;
  test.created = SpeedClock::now();
  {
    std::lock_guard<std::mutex> lock(gSpeedTestsLock);
    sweepStale(gSpeedTests, SpeedClock::now());
    gSpeedTests.push_back(test);
    std::thread(TestSpeed, test).detach();
  }
  WriteJSONRecord(w, forAnswer(test));
}

void TestSpeedGet(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json; charset=UTF-8");
  std::string reference = r.vars["Reference"];
  Logf("Get Speed test result requested by %s", http::BasicAuth(r).username.c_str());
  std::optional<SpeedTestStruct> found;
  {
    std::lock_guard<std::mutex> lock(gSpeedTestsLock);
    found = findAndSweep(gSpeedTests, reference, SpeedClock::now());
  }
  WriteJSONRecord(w, found ? forAnswer(*found) : SpeedTestStruct{});
}

std::int64_t TestDataSeconds(const http::Request& r) {
  std::string text = http::QueryValue(r, "seconds");
  if (text.empty()) return 1;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" but not "+"
  if (digits.empty() || (digits.front() == '-' && text.front() == '+')) return 1;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
  return value;
}

void TestData(http::ResponseWriter& w, http::Request& r) {
  std::string given = http::QueryValue(r, "seconds");
  if (!given.empty()) Trace("Testing for " + given + " seconds with Test Data");
  std::int64_t seconds = std::min(TestDataSeconds(r), kMaxStreamSeconds);
  w.header().set("Content-Type", "text/plain");

  std::string block = randomBlock();
  std::string many;
  many.reserve(block.size() * kBlocksPerWrite);
  for (size_t i = 0; i < kBlocksPerWrite; ++i) many += block;

  auto until = SpeedClock::now() + std::chrono::seconds(std::max<std::int64_t>(seconds, 0));
  if (!w.write(block)) return;  // at least one block, whatever the time
  while (SpeedClock::now() < until) {
    if (!w.write(many)) return;
  }
}

}  // namespace pv::agent
