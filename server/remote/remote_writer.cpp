// The remote-write sender: batches from the queue, one request each, back-off and refusals.
#include "server/remote/remote_writer.h"

#include <snappy.h>

#include <algorithm>

#include "common/base/process_log.h"
#include "common/client/https_client.h"
#include "server/remote/result_series.h"

namespace pv::server {
namespace {

// What an endpoint's answer says of the samples it was sent.
bool refusesTheData(long status) { return status == 400 || status == 413 || status == 422; }

// Keeps at most 200 bytes of an answer's body and turns line breaks into blanks, so that it fits
// on one log line.
std::string shortText(std::string_view body) {
  std::string t(body.substr(0, 200));
  std::replace_if(t.begin(), t.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the sender is joined first.
RemoteWriter::~RemoteWriter() { Stop(); }

// The queue is in place before the thread that reads it starts. Push reads queue_ without a lock,
// so Start must have returned before other threads push. If the queue cannot be opened, no thread
// runs and Push does nothing.
Status RemoteWriter::Start(RemoteWriteSettings settings) {
  settings_ = std::move(settings);
  Result<std::unique_ptr<WriteQueue>> queue = WriteQueue::Open(settings_.queue);
  if (!queue.ok()) return Error{"Unable to open the remote write queue: " + queue.message()};
  queue_ = std::move(*queue);
  const WriteQueueCounts c = queue_->Counts();
  Logf("Remote write to %s: %llu results wait in %s", settings_.url.c_str(), static_cast<unsigned long long>(c.records),
       settings_.queue.folder.string().c_str());
  sender_ = std::thread([this] { run(); });
  return Status::Ok();
}

// Sets the flag under mu_ so that a sender about to sleep cannot miss it, and syncs the queue only
// after the sender has ended. Results not yet acknowledged stay in the queue.
void RemoteWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Handed to each request as its cancel flag, so that the join need not wait for a call's full
  // time limit.
  cancel_ = true;
  wake_.notify_all();
  if (sender_.joinable()) sender_.join();
  if (queue_) (void)queue_->Sync();
}

// Only queues the result; sending is left to the sender thread, so a slow endpoint does not hold
// up the caller. An error from Append counts as unqueued, a false as dropped because the queue is
// full, and both are logged at most once per logEvery.
void RemoteWriter::Push(const JobInfo& job) {
  if (!queue_) return;
  const std::vector<ResultSample> samples = ResultSamples(job);
  if (samples.empty()) return;
  Result<bool> queued = queue_->Append(EncodeResultMessage(samples));
  if (!queued.ok()) {
    const std::uint64_t lost = ++unqueued_;
    std::lock_guard lock(logMu_);
    const auto now = std::chrono::steady_clock::now();
    if (lastUnqueuedLog_ == std::chrono::steady_clock::time_point{} || now - lastUnqueuedLog_ >= settings_.logEvery) {
      Logf("Remote write: a result could not be queued: %s (%llu since start)", queued.message().c_str(),
           static_cast<unsigned long long>(lost));
      lastUnqueuedLog_ = now;
    }
    return;
  }
  if (!*queued) {
    std::lock_guard lock(logMu_);
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t dropped = queue_->Counts().dropped;
    if (droppedLogged_ == 0 || now - lastDropLog_ >= settings_.logEvery) {
      Logf("Remote write queue full (%llu bytes): %llu results dropped since start",
           static_cast<unsigned long long>(settings_.queue.maxBytes), static_cast<unsigned long long>(dropped));
      lastDropLog_ = now;
      droppedLogged_ = dropped;
    }
    return;
  }
  ++queued_;
  {
    // Set under the lock the sender waits with; otherwise a push between its check and its sleep
    // would go unnoticed until the timeout.
    std::lock_guard lock(mu_);
    pushed_ = true;
  }
  wake_.notify_one();
}

// The numbers are read one after another while the sender may be at work, so they need not add up
// exactly.
RemoteWriteCounts RemoteWriter::Counts() const {
  RemoteWriteCounts c;
  if (queue_) {
    const WriteQueueCounts q = queue_->Counts();
    c.waiting = q.records;
    c.bytes = q.bytes;
    c.dropped = q.dropped;
  }
  c.delivered = delivered_;
  c.refused = refused_;
  c.unqueued = unqueued_;
  c.failedCalls = failedCalls_;
  c.pushed = queued_;
  return c;
}

// True at most once per logEvery for a given `last`, which it moves on when true; a default time
// point means nothing was logged yet.
bool RemoteWriter::due(std::chrono::steady_clock::time_point& last) {
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < settings_.logEvery) return false;
  last = now;
  return true;
}

// Only Stop ends this wait early. A push does not, so new results cannot shorten the back-off.
void RemoteWriter::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, d, [&] { return stop_; });
}

RemoteWriter::Reply RemoteWriter::post(const QueuedBatch& batch, std::size_t from, std::size_t to) {
  std::string message;
  // Encoded protobuf messages set end to end read as one message with their repeated fields
  // joined, so records need no decoding to share a request.
  for (std::size_t i = from; i < to; ++i) message += batch.records[i];
  client::Request request;
  request.method = "POST";
  request.url = settings_.url;
  snappy::Compress(message.data(), message.size(), &request.body);
  request.headers = {"Content-Encoding: snappy", "Content-Type: application/x-protobuf",
                     "User-Agent: pathvane", "X-Prometheus-Remote-Write-Version: 0.1.0"};
  if (!settings_.bearerToken.empty()) request.headers.push_back("Authorization: Bearer " + settings_.bearerToken);
  request.verifyPeer = true;
  request.caFile = settings_.caFile;
  request.limit = settings_.callLimit;
  request.cancel = &cancel_;
  const client::Answer answer = client::Call(request);
  if (!answer.ok()) return {Sent::kRetry, answer.error};
  if (answer.status >= 200 && answer.status < 300) return {Sent::kTaken, ""};
  const std::string why = "HTTP " + std::to_string(answer.status) + " " + shortText(answer.body);
  // 400, 413 and 422 blame the data. Other statuses outside 2xx, such as 401 or 503, may pass with
  // time, so the results are kept and tried again.
  return {refusesTheData(answer.status) ? Sent::kRefused : Sent::kRetry, why};
}

// Acknowledges from the front of the queue, so callers must settle results in order. On false the
// caller stops, since going on would put later results ahead of these.
bool RemoteWriter::acknowledge(std::size_t count) {
  if (Status s = queue_->Acknowledge(count); !s.ok()) {
    // The endpoint has them; they are sent again once the cursor can be saved.
    Log("Remote write: the queue's cursor could not be saved: " + s.message());
    return false;
  }
  return true;
}

// Sends records [from, to) and returns true once all of them are settled, either taken or refused
// one by one. On false a front part may already be acknowledged; the next Peek starts behind it.
bool RemoteWriter::deliver(const QueuedBatch& batch, std::size_t from, std::size_t to) {
  const Reply reply = post(batch, from, to);
  if (reply.sent == Sent::kRetry) {
    ++failedCalls_;
    // The first failure of a row is logged at once, later ones at most once per logEvery.
    if (failuresInRow_++ == 0 || due(lastFailureLog_)) {
      const WriteQueueCounts c = queue_->Counts();
      Logf("Remote write to %s failed: %s; %llu results wait in the queue", settings_.url.c_str(), reply.why.c_str(),
           static_cast<unsigned long long>(c.records));
      lastFailureLog_ = std::chrono::steady_clock::now();
    }
    return false;
  }
  // A refusal also ends the row of failures, because the endpoint did answer.
  if (failuresInRow_ > 0) {
    Logf("Remote write to %s works again after %llu failed requests", settings_.url.c_str(),
         static_cast<unsigned long long>(failuresInRow_));
    failuresInRow_ = 0;
    lastFailureLog_ = {};
  }
  if (reply.sent == Sent::kTaken) {
    if (!acknowledge(to - from)) return false;
    delivered_ += to - from;
    if (onDelivered) onDelivered(batch.firstSequence + from, to - from);
    return true;
  }
  if (to - from > 1) {
    // One refused sample refuses its whole request: halve until the refused results stand alone.
    const std::size_t mid = from + (to - from) / 2;
    // The front half must be settled first, and if it fails the back half is not sent. With four
    // results and the third refused, the ranges sent are 0-4, 0-2, 2-4, 2-3 and 3-4: three are
    // delivered and one is refused.
    return deliver(batch, from, mid) && deliver(batch, mid, to);
  }
  // A result refused on its own is taken off the queue too, or it would block those behind it for
  // good.
  if (!acknowledge(1)) return false;
  ++refused_;
  if (due(lastRefusalLog_))
    Logf("Remote write to %s refused a result: %s (%llu refused since start)", settings_.url.c_str(),
         reply.why.c_str(), static_cast<unsigned long long>(refused_.load()));
  return true;
}

// Peeks a batch, delivers it and repeats until Stop. A batch leaves the queue only by being
// acknowledged, so after a failure the next round peeks the unsettled results again.
void RemoteWriter::run() {
  std::chrono::milliseconds backoff = settings_.minBackoff;
  auto lastSync = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      // Cleared before the Peek: a result appended after it sets the flag again, and the wait
      // below returns at once.
      pushed_ = false;
    }
    // What was appended reaches the disk at least once a second.
    if (std::chrono::steady_clock::now() - lastSync >= std::chrono::seconds(1)) {
      (void)queue_->Sync();
      lastSync = std::chrono::steady_clock::now();
    }
    Result<QueuedBatch> batch = queue_->Peek(settings_.batchRecords, settings_.batchBytes);
    if (!batch.ok()) {
      Log("Remote write: the queue could not be read: " + batch.message());
      wait(settings_.maxBackoff);
      continue;
    }
    if (batch->records.empty()) {
      std::unique_lock lock(mu_);
      // The one-second limit brings the loop back to the sync above even when nothing is pushed.
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || pushed_; });
      continue;
    }
    if (deliver(*batch, 0, batch->records.size())) {
      backoff = settings_.minBackoff;
      continue;
    }
    wait(backoff);
    // The pause doubles with each failed round up to maxBackoff, and one fully settled batch sets
    // it back to minBackoff.
    backoff = std::min(backoff * 2, settings_.maxBackoff);
  }
}

}  // namespace pv::server
