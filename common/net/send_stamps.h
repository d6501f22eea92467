// Matching the kernel's transmit time stamps of a socket to the probes they were taken for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pv {

// The kernel numbers the sends of a socket from 0 and hands each transmit time stamp back with
// its send's number (its key). A send that failed may or may not have used a number (it depends
// on where it failed), so after a failure the key of a later send is known only within a range;
// the clock then decides, since a send's stamp is never earlier than the time read just before
// the send.
struct SendStampBook {
  struct Entry {
    size_t probe = 0;
    uint32_t firstKey = 0;  // the key of this send when no failed send before it used one
    uint32_t keySpan = 0;   // the failed sends before it: its key is firstKey .. firstKey + keySpan
    int64_t userNs = 0;     // the time read just before the send (ns, CLOCK_REALTIME)
    std::optional<int64_t> kernelNs;  // the kernel's transmit time stamp, once matched
  };
  std::vector<Entry> entries;  // in the order sent
  uint32_t sent = 0;           // sends that succeeded
  uint32_t failed = 0;         // sends that failed
};

// A send of `probe` that succeeded, with the time read just before it.
void NoteSent(SendStampBook& book, size_t probe, int64_t userNs);
// A send that failed.
void NoteFailedSend(SendStampBook& book);
// Drops the entries but keeps the count of sends, for a socket that goes on sending: stamps of
// the sends forgotten are no longer matched.
void ForgetSends(SendStampBook& book);

// Takes a transmit stamp with its key: the probe it belongs to, or nullopt when no send without
// a stamp can have that key and was made at or before `stampNs`. Among several that can (only
// after failed sends), the latest made at or before `stampNs`.
std::optional<size_t> MatchSendStamp(SendStampBook& book, uint32_t key, int64_t stampNs);

// The kernel's transmit stamp of `probe`, if one was matched.
std::optional<int64_t> KernelSendTime(const SendStampBook& book, size_t probe);

}  // namespace pv
