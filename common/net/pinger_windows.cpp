// ICMP echo through the system's ICMP service (IcmpSendEcho2), which needs no administrator
// rights: one request per window, its completion signalled on an event that the pinger's thread
// waits on together with a stop event.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/net/pinger.h"
#include "common/platform/winsock.h"

namespace pv {

struct Pinger::Impl {
  IPAddr address = 0;  // the target in network order
  std::chrono::milliseconds window{};
  std::function<void(const PingEvent&)> report;
  HANDLE icmp = INVALID_HANDLE_VALUE;
  HANDLE replied = nullptr;  // set by the system when a request completes
  HANDLE wake = nullptr;     // set by Stop()
  // The system writes a reply here while a request is pending; it lives as long as the pinger,
  // and the thread never ends with a request pending.
  std::vector<unsigned char> replyBuffer = std::vector<unsigned char>(sizeof(ICMP_ECHO_REPLY) + 64 + 8);
  std::atomic<bool> stopping{false};
  std::mutex stop_mu;
  std::thread thread;

  ~Impl() {
    if (icmp != INVALID_HANDLE_VALUE) IcmpCloseHandle(icmp);
    if (replied) CloseHandle(replied);
    if (wake) CloseHandle(wake);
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
  while (!stopping.load()) {
    ResetEvent(replied);
    const auto sent = std::chrono::steady_clock::now();
    const auto deadline = sent + window;
    DWORD rc = IcmpSendEcho2(icmp, replied, nullptr, nullptr, address, payload, sizeof payload, nullptr,
                             replyBuffer.data(), static_cast<DWORD>(replyBuffer.size()), timeoutMs);
    if (rc == 0 && GetLastError() != ERROR_IO_PENDING) {
      report(PingEvent{PingEventKind::kEnded});
      return;
    }
    bool pending = rc == 0;
    bool gotReply = false;
    if (pending) {
      HANDLE both[2] = {replied, wake};
      DWORD w = WaitForMultipleObjects(2, both, FALSE, timeoutMs + 1000);
      const auto completed = std::chrono::steady_clock::now();
      if (w == WAIT_OBJECT_0) {
        pending = false;
        if (IcmpParseReplies(replyBuffer.data(), static_cast<DWORD>(replyBuffer.size())) > 0) {
          auto* reply = reinterpret_cast<ICMP_ECHO_REPLY*>(replyBuffer.data());
          if (reply->Status == IP_SUCCESS && reply->Address == address) {
            gotReply = true;
            // The system's own time is whole milliseconds; the steady clock around the exchange
            // is finer and includes nothing but the exchange.
            report(PingEvent{PingEventKind::kReply,
                             std::chrono::duration_cast<std::chrono::nanoseconds>(completed - sent)});
          }
        }
      } else if (w == WAIT_OBJECT_0 + 1) {
        // Stopped: the system still owns the reply buffer until the request ends.
        WaitForSingleObject(replied, timeoutMs + 1000);
        return;
      } else {
        report(PingEvent{PingEventKind::kEnded});
        return;
      }
    } else {
      // Completed at once (no event support): the reply is already in the buffer.
      auto* reply = reinterpret_cast<ICMP_ECHO_REPLY*>(replyBuffer.data());
      if (reply->Status == IP_SUCCESS && reply->Address == address) {
        gotReply = true;
        report(PingEvent{PingEventKind::kReply, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::steady_clock::now() - sent)});
      }
    }
    // The next request goes out when this one's window has passed, as on every platform.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left > 0 && WaitForSingleObject(wake, static_cast<DWORD>(left)) == WAIT_OBJECT_0) return;
    if (stopping.load()) return;
    if (!gotReply) report(PingEvent{PingEventKind::kIdle});
  }
}

Pinger::Pinger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Pinger> Pinger::Start(IPv4Address address, std::chrono::milliseconds window,
                                      std::function<void(const PingEvent&)> report) {
  EnsureWinsock();
  auto impl = std::make_unique<Impl>();
  std::memcpy(&impl->address, address.octets.data(), address.octets.size());
  impl->window = window;
  impl->report = std::move(report);
  impl->replied = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->replied && impl->wake) impl->icmp = IcmpCreateFile();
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
