#include "common/net/send_stamps.h"

#include <algorithm>

namespace pv {

void NoteSent(SendStampBook& book, size_t probe, int64_t userNs) {
  book.entries.push_back({probe, book.sent, book.failed, userNs, std::nullopt});
  ++book.sent;
}

void NoteFailedSend(SendStampBook& book) { ++book.failed; }

void ForgetSends(SendStampBook& book) { book.entries.clear(); }

std::optional<size_t> MatchSendStamp(SendStampBook& book, uint32_t key, int64_t stampNs) {
  // Keys only grow (modulo 2³²) along the entries, so the scan from the newest ends at the first
  // entry whose range lies wholly below the key.
  for (auto it = book.entries.rbegin(); it != book.entries.rend(); ++it) {
    const uint32_t offset = key - it->firstKey;  // modular: the key's place in the entry's range
    if (offset > it->keySpan) {
      if (static_cast<int32_t>(offset) > 0) break;  // the key is past this entry and all before it
      continue;                                     // the key is before this entry
    }
    if (!it->kernelNs && it->userNs <= stampNs) {
      it->kernelNs = stampNs;
      return it->probe;
    }
  }
  return std::nullopt;
}

std::optional<int64_t> KernelSendTime(const SendStampBook& book, size_t probe) {
  auto it = std::lower_bound(book.entries.begin(), book.entries.end(), probe,
                             [](const SendStampBook::Entry& e, size_t p) { return e.probe < p; });
  if (it == book.entries.end() || it->probe != probe) return std::nullopt;
  return it->kernelNs;
}

}  // namespace pv
