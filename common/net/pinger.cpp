// The platform-independent part of the pinger: echo packet codec and the first-event wait.
#include "common/net/pinger.h"

#include <condition_variable>
#include <mutex>

namespace pv {

namespace {

// Encodes and decodes 16-byte ICMP echo packets, names the clock behind a ping time, and turns the
// callback-driven Pinger into one blocking call. BuildEchoRequest writes its fields big-endian and
// ParseEchoReply reads them back from the same offsets, so the two must change together. The codec
// keeps no state, while FirstPingEvent shares a mutex-guarded slot with the pinger's thread.
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeaderSize = 8;
constexpr size_t kPayloadSize = 8;

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void writeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  // Carries collect in the upper half of the 32-bit sum and are folded back in below: bytes 01 02
  // 03 give 0x0102 + 0x0300 = 0x0402, returned as 0xfbfd.
  for (; i + 1 < bytes.size(); i += 2) sum += readBe16(&bytes[i]);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;  // odd length: pad with 0
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint64_t payload) {
  std::vector<uint8_t> packet(kIcmpHeaderSize + kPayloadSize, 0);
  packet[0] = kEchoRequest;
  writeBe16(&packet[4], identifier);
  writeBe16(&packet[6], sequence);
  for (size_t i = 0; i < kPayloadSize; ++i) {
    packet[kIcmpHeaderSize + i] = static_cast<uint8_t>(payload >> (8 * (kPayloadSize - 1 - i)));
  }
  // Must come last: it covers the finished packet while the checksum field still holds the zeros
  // from the vector's construction.
  writeBe16(&packet[2], InternetChecksum(packet));
  return packet;
}

std::optional<EchoReply> ParseEchoReply(std::span<const uint8_t> packet, bool ip_header) {
  if (ip_header) {
    if (packet.empty() || packet[0] >> 4 != 4) return std::nullopt;
    // The low nibble counts 4-byte words, so 0x45 means 20 bytes and 0x46 means 24, with one word
    // of options.
    size_t header_size = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (header_size < 20 || header_size > packet.size()) return std::nullopt;
    if (packet.size() >= 10 && packet[9] != 1) return std::nullopt;  // not ICMP
    packet = packet.subspan(header_size);
  }
  // This exact size keeps the fixed-offset reads below in bounds.
  if (packet.size() != kIcmpHeaderSize + kPayloadSize) return std::nullopt;
  if (packet[0] != kEchoReply || packet[1] != 0) return std::nullopt;
  EchoReply reply;
  reply.identifier = readBe16(&packet[4]);
  reply.sequence = readBe16(&packet[6]);
  for (size_t i = 0; i < kPayloadSize; ++i) {
    reply.payload = reply.payload << 8 | packet[kIcmpHeaderSize + i];
  }
  return reply;
}

ProbeClock PingClock(bool kernelReceipt, bool kernelSend) {
  if (kernelReceipt && !kernelSend) return ProbeClock{"kernel receive timestamp, user-space send time", 1};
  return PingClock(kernelReceipt);
}

PingEvent FirstPingEvent(IPv4Address address, std::chrono::milliseconds window) {
  // One-slot mailbox shared with the pinger's thread: the first event wins, later ones are
  // dropped, so the report never waits on this caller.
  struct Mailbox {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<PingEvent> event;
  };
  auto box = std::make_shared<Mailbox>();
  auto pinger = Pinger::Start(address, window, [box](const PingEvent& e) {
    std::lock_guard lock(box->mu);
    if (box->event) return;
    box->event = e;
    box->cv.notify_one();
  });
  PingEvent first;
  {
    // The predicate also catches an event stored before this wait began, whose notification nobody
    // heard.
    std::unique_lock lock(box->mu);
    // The pinger reports within one window; the bound only guards against a stuck thread.
    bool got = box->cv.wait_for(lock, window + std::chrono::seconds(1),
                                [&] { return box->event.has_value(); });
    first = got ? *box->event : PingEvent{PingEventKind::kIdle};
  }
  // Stop joins the thread, so the lock is released first; a callback waiting for it would
  // otherwise block the join forever.
  pinger->Stop();
  return first;
}

}  // namespace pv
