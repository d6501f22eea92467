// ICMP echo through the system's ICMP service (IcmpSendEcho2), which needs no administrator
// rights: one request per window, completed by a routine the system queues to the pinger's own
// thread (an APC), which runs it while that thread waits alertably on its stop event.
//
// The completion routine, not an event: with only an event, Wine frees the request's status block
// as soon as the call returns, so the reply is written into memory another thread may own by then.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winternl.h>
#define PIO_APC_ROUTINE_DEFINED  // IcmpSendEcho2 then takes the routine's real type
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/pinger.h"
#include "common/platform/winsock.h"

namespace pv {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `t`, at least 0, for the system's waits.
DWORD millisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

}  // namespace

struct Pinger::Impl {
  IPAddr address = 0;  // the target in network order
  std::chrono::milliseconds window{};
  std::function<void(const PingEvent&)> report;
  HANDLE icmp = INVALID_HANDLE_VALUE;
  HANDLE wake = nullptr;  // set by Stop()
  // The system writes a reply here while a request is pending. Allocated apart from the pinger:
  // should the system never complete a request, the buffer is left to it rather than freed.
  unsigned char* replyBuffer = new unsigned char[kReplySize];
  static constexpr DWORD kReplySize = sizeof(ICMP_ECHO_REPLY) + 64 + 8;
  // Touched only on the pinger's thread: by the loop and by the completion routine, which runs
  // on that thread inside its alertable waits.
  bool pending = false;
  Clock::time_point completedAt{};
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::thread thread;

  ~Impl() {
    if (icmp != INVALID_HANDLE_VALUE) IcmpCloseHandle(icmp);
    if (wake) CloseHandle(wake);
    if (!pending) delete[] replyBuffer;
  }

  static void NTAPI completed(PVOID context, PIO_STATUS_BLOCK, ULONG) {
    auto* self = static_cast<Impl*>(context);
    self->completedAt = Clock::now();
    self->pending = false;
  }

  // Waits alertably until the pending request has completed or `until` has passed; a stop only
  // ends the wait when `stopEnds` is set (the system owns the buffer until completion).
  // Returns false when the stop event ended it.
  bool awaitCompletion(Clock::time_point until, bool stopEnds) {
    while (pending && Clock::now() < until) {
      DWORD w = stopEnds ? WaitForSingleObjectEx(wake, millisUntil(until), TRUE) : SleepEx(millisUntil(until), TRUE);
      if (stopEnds && w == WAIT_OBJECT_0) return false;
    }
    return true;
  }

  bool replied() const {
    if (IcmpParseReplies(replyBuffer, kReplySize) == 0) return false;
    auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(replyBuffer);
    return reply->Status == IP_SUCCESS && reply->Address == address;
  }

  void run();
};

void Pinger::Impl::run() {
  if (icmp == INVALID_HANDLE_VALUE) {
    report(PingEvent{PingEventKind::kEnded});
    return;
  }
  unsigned char payload[8] = {'p', 'a', 't', 'h', 'v', 'a', 'n', 'e'};
  const DWORD timeoutMs = static_cast<DWORD>(window.count() > 0 ? window.count() : 1);
  // The system ends every request at its own time-out; this bound only guards against one it
  // never ends.
  const auto grace = std::chrono::milliseconds(timeoutMs) + std::chrono::seconds(1);
  while (!stopping.load()) {
    const auto sent = Clock::now();
    pending = true;
    DWORD rc = IcmpSendEcho2(icmp, nullptr, &Impl::completed, this, address, payload, sizeof payload, nullptr,
                             replyBuffer, kReplySize, timeoutMs);
    if (rc != 0) {
      pending = false;  // completed at once: the reply is already in the buffer
      completedAt = Clock::now();
    } else if (GetLastError() != ERROR_IO_PENDING) {
      pending = false;
      report(PingEvent{PingEventKind::kEnded});
      return;
    } else if (!awaitCompletion(sent + grace, true)) {
      awaitCompletion(sent + grace, false);  // stopped: let the system finish with the buffer
      return;
    } else if (pending) {
      report(PingEvent{PingEventKind::kEnded});
      return;
    }
    bool gotReply = replied();
    if (gotReply) {
      // The system's own time is whole milliseconds; the steady clock around the exchange is
      // finer and includes nothing but the exchange.
      report(PingEvent{PingEventKind::kReply, std::chrono::duration_cast<std::chrono::nanoseconds>(completedAt - sent)});
    }
    // The next request goes out when this one's window has passed, as on every platform.
    if (WaitForSingleObject(wake, millisUntil(sent + window)) == WAIT_OBJECT_0 || stopping.load()) return;
    if (!gotReply) report(PingEvent{PingEventKind::kIdle});
  }
}

ProbeClock PingClock(bool) {
  // The echo service's own round-trip time is whole milliseconds; the steady clock read around
  // each request (sent, completion routine run) is finer, so that is the time reported.
  return ProbeClock{"user-space monotonic clock", 1};
}

namespace {

// One request of a series. Allocated on its own: should the system never complete it, it is
// left to the system (its routine may still run) rather than freed.
struct SeriesProbe {
  static constexpr DWORD kReplySize = sizeof(ICMP_ECHO_REPLY) + 64 + 8;
  unsigned char reply[kReplySize];
  Clock::time_point sent{}, completedAt{};
  bool pending = false;

  static void NTAPI completed(PVOID context, PIO_STATUS_BLOCK, ULONG) {
    auto* self = static_cast<SeriesProbe*>(context);
    self->completedAt = Clock::now();
    self->pending = false;
  }
};

}  // namespace

PingSeriesResult PingSeries(IPv4Address address, const SeriesPlan& plan, const SeriesStop& stop) {
  EnsureWinsock();
  PingSeriesResult result;
  result.kernelStamps = false;
  IPAddr target = 0;
  std::memcpy(&target, address.octets.data(), address.octets.size());
  HANDLE icmp = IcmpCreateFile();
  if (icmp == INVALID_HANDLE_VALUE) {
    result.error = Error{"Unable to open an ICMP socket: IcmpCreateFile failed"};
    return result;
  }
  unsigned char payload[8] = {'p', 'a', 't', 'h', 'v', 'a', 'n', 'e'};
  const DWORD timeoutMs = static_cast<DWORD>(plan.window.count() > 0 ? plan.window.count() : 1);
  // The system ends every request at its own time-out; the grace only guards against one it
  // never ends.
  const auto grace = plan.window + std::chrono::seconds(1);
  std::vector<std::unique_ptr<SeriesProbe>> probes;
  probes.reserve(static_cast<size_t>(plan.count));
  const auto start = Clock::now();
  bool stopped = false;
  // Sends each probe when due; the completion routines run inside the alertable waits between.
  while (probes.size() < static_cast<size_t>(plan.count) && !stopped) {
    const auto due = start + static_cast<long>(probes.size()) * plan.interval;
    while (Clock::now() < due && !(stopped = stop && stop())) {
      SleepEx(std::min<DWORD>(millisUntil(due), 250), TRUE);
    }
    if (stopped) break;
    auto probe = std::make_unique<SeriesProbe>();
    probe->sent = Clock::now();
    probe->pending = true;
    DWORD rc = IcmpSendEcho2(icmp, nullptr, &SeriesProbe::completed, probe.get(), target, payload, sizeof payload,
                             nullptr, probe->reply, SeriesProbe::kReplySize, timeoutMs);
    if (rc != 0) {
      probe->pending = false;  // completed at once: the reply is already in the buffer
      probe->completedAt = Clock::now();
    } else if (GetLastError() != ERROR_IO_PENDING) {
      probe->pending = false;  // refused by the system: sent and lost
      probe->completedAt = probe->sent;
      std::memset(probe->reply, 0, sizeof probe->reply);
    }
    probes.push_back(std::move(probe));
  }
  // Every request still pending ends within its window; wait for their routines.
  for (auto& probe : probes) {
    while (probe->pending && Clock::now() < probe->sent + grace) {
      SleepEx(std::min<DWORD>(millisUntil(probe->sent + grace), 250), TRUE);
    }
  }
  for (auto& probe : probes) {
    if (probe->pending) {
      result.times.emplace_back();
      (void)probe.release();  // the system still owns it
      continue;
    }
    auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(probe->reply);
    const bool ok = IcmpParseReplies(probe->reply, SeriesProbe::kReplySize) != 0 && reply->Status == IP_SUCCESS &&
                    reply->Address == target;
    auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(probe->completedAt - probe->sent);
    if (ok && rtt <= plan.window) {
      result.times.emplace_back(rtt);
    } else {
      result.times.emplace_back();
    }
  }
  IcmpCloseHandle(icmp);
  return result;
}

Pinger::Pinger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Pinger> Pinger::Start(IPv4Address address, std::chrono::milliseconds window,
                                      std::function<void(const PingEvent&)> report) {
  EnsureWinsock();
  auto impl = std::make_unique<Impl>();
  std::memcpy(&impl->address, address.octets.data(), address.octets.size());
  impl->window = window;
  impl->report = std::move(report);
  impl->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->wake) impl->icmp = IcmpCreateFile();
  Impl* raw_impl = impl.get();
  try {
    impl->thread = std::thread([raw_impl] { raw_impl->run(); });
  } catch (const std::system_error&) {
    impl->report(PingEvent{PingEventKind::kEnded});
  }
  return std::unique_ptr<Pinger>(new Pinger(std::move(impl)));
}

void Pinger::Stop() {
  impl_->stopping.store(true);
  if (impl_->wake) SetEvent(impl_->wake);
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

Pinger::~Pinger() { Stop(); }

}  // namespace pv
