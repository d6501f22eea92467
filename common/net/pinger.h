// ICMP echo to one IPv4 address on a thread of its own, with a reply window and idle reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/base/result.h"
#include "common/net/ipv4_address.h"
#include "common/net/probe_series.h"

namespace pv {

enum class PingEventKind { kReply, kIdle, kEnded };

// One report of a Pinger: a reply with its round-trip time (never negative), the end of a window
// without a reply, or the end of the pinger (no ICMP socket could be opened, or it failed).
struct PingEvent {
  PingEventKind kind;
  std::chrono::nanoseconds rtt{0};
  bool kernelStamp = false;  // a reply whose receipt time is the kernel's time stamp
  bool kernelSendStamp = false;  // ... and whose request's send time is the kernel's too
};

// The clock of this platform's ping times: with `kernelStamp` the receipt time is the kernel's
// time stamp of the reply (Linux); without it the receipt is read in user space.
ProbeClock PingClock(bool kernelStamp);
// The same for the two ends of the times: "kernel timestamp" when the kernel stamped both the
// requests and the replies; "kernel receive timestamp, user-space send time" when it stamped
// the replies but some request's send time was read in user space (no transmit stamp came);
// otherwise as PingClock(kernelReceipt).
ProbeClock PingClock(bool kernelReceipt, bool kernelSend);

// Whether the Linux pinger asks the kernel for a transmit time stamp of each request (on until
// turned off). Off, the send times are read in user space just before each send, as on a kernel
// that gives no transmit stamps. Applies to sockets opened after the call.
void UseKernelSendStamps(bool on);

// An ICMP echo facility for one IPv4 address: sends an echo request (identifier and sequence drawn
// at random, 8-byte payload carrying the send time), reports each matching reply's round-trip time,
// reports kIdle at the end of every window without a reply and then sends the next request with new
// identifier and sequence, until stopped; reports kEnded when no ICMP socket can be opened (or the
// socket fails), and then nothing more. A raw ICMP socket is tried first, then the unprivileged
// ICMP datagram socket. Reports are handed over without blocking: `report` is called from the
// pinger's own thread and must not block; Stop() never waits on a report nobody takes.
class Pinger {
 public:
  // Opens the socket on the calling thread (so in its network namespace) and starts the pinger's
  // thread. Never returns null.
  static std::unique_ptr<Pinger> Start(IPv4Address address, std::chrono::milliseconds window,
                                       std::function<void(const PingEvent&)> report);
  // Idempotent; joins the thread, so no report is delivered after it returns. Must not be called
  // from within `report` (there it only asks the thread to stop, without waiting).
  void Stop();
  ~Pinger();  // Stop()

  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  struct Impl;  // platform part, defined by the platform's implementation file

 private:
  explicit Pinger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs a Pinger until its first event and returns that event (a reply, idle, or ended); later
// events are dropped. Blocks for at most a little over `window`. Thread-safe.
PingEvent FirstPingEvent(IPv4Address address,
                         std::chrono::milliseconds window = std::chrono::milliseconds(2000));

// A ping series: one echo request every interval, each with its own reply window; the times
// of the probes sent, in order (nullopt: no reply within the window; a duplicate or late reply is
// not counted). `kernelStamps` is false when any reply's receipt time had to be read in user
// space; `kernelSendStamps` is false when any answered probe's send time had to be (transmit
// stamps off or refused, or a probe's stamp not come within a short wait after its reply). `error` is set when the series could not run or ended early: "Unable to open an ICMP
// socket: ...", or the failure of the socket (the probes sent until then are in `times`).
struct PingSeriesResult {
  ProbeTimes times;
  bool kernelStamps = true;
  bool kernelSendStamps = true;
  Status error = Status::Ok();
};

// Runs the series on the calling thread (its network namespace, on Linux) and returns when the
// last probe's window has passed, or all were answered, or `stop` ended it: at most
// (count − 1) × interval plus a little over the window. Thread-safe.
PingSeriesResult PingSeries(IPv4Address address, const SeriesPlan& plan, const SeriesStop& stop);

// Building blocks of the echo exchange, independent of the platform.

// The ICMP echo request (type 8) with the given identifier, sequence and payload, checksum set.
std::vector<uint8_t> BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint64_t payload);

// The fields of an echo reply that matter for matching it to its request.
struct EchoReply {
  uint16_t identifier = 0;
  uint16_t sequence = 0;
  uint64_t payload = 0;  // the send time in ns (CLOCK_REALTIME) carried by the request
};

// Parses a received packet as an echo reply (type 0, code 0, exactly 8 payload bytes). With
// `ip_header` set, the packet starts with an IPv4 header (raw sockets) that is skipped first.
// Returns nullopt for anything else: other types, short or malformed packets.
std::optional<EchoReply> ParseEchoReply(std::span<const uint8_t> packet, bool ip_header);

// The Internet checksum (RFC 1071) of the bytes.
uint16_t InternetChecksum(std::span<const uint8_t> bytes);

}  // namespace pv
