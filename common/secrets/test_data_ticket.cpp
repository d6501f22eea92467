// Test-data tickets, signed with OpenSSL's HMAC-SHA256.
#include "common/secrets/test_data_ticket.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

#include "common/base/text.h"
#include "common/base/uuid.h"
#include "common/secrets/basicauth.h"

namespace pv {
namespace {

// Builds and checks dot-separated tickets whose last part is a MAC over everything before it.
// Minting joins the fields and signs them; checking splits the text, validates its form,
// recomputes the MAC and only then compares length, stream slot and expiry with the request.
// Checking keeps no state, so it accepts the same ticket repeatedly; single use comes from passing
// the checked ticket to UsedTickets::Claim, which remembers nonces under a mutex. The two prefixes
// tell the layouts apart and are signed with the rest.
constexpr std::string_view kPrefix = "pvticket1";
constexpr std::string_view kStreamsPrefix = "pvticket2";
// Enforced when checking, not when minting: a ticket minted for 17 streams is refused as "not a
// ticket".
constexpr std::int64_t kMaxStreams = 16;
// The ticket key is derived from the token, so that the token itself signs nothing but this label.
constexpr std::string_view kKeyLabel = "pathvane test-data ticket key";
// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr std::size_t kMacHexSize = 64;

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  // The digest is raw bytes and may contain zeros, so the string is built from its length.
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string signature(std::string_view token, std::string_view signedText) {
  // The inner HMAC turns the token into the ticket key; the outer one signs the text with that
  // key.
  return HexEncode(hmacSha256(hmacSha256(token, kKeyLabel), signedText));
}

std::int64_t unixSeconds(TicketClock::time_point t) {
  // Drops fractions of a second, so expiry is judged in whole seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Returns one part more than there are dots, empty parts included: "a..b" gives "a", "", "b", and
// an empty text gives one empty part. The views point into `text`, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string MintTestDataTicket(std::string_view token, std::int64_t seconds, TicketClock::time_point now) {
  std::string signedText = std::string(kPrefix) + "." + std::to_string(seconds) + "." +
                           std::to_string(unixSeconds(now + kTestDataTicketLifetime)) + "." + NewUUID();
  return signedText + "." + signature(token, signedText);
}

std::string MintTestDataTicket(std::string_view token, std::int64_t seconds, std::int64_t streams,
                               TicketClock::time_point now) {
  std::string signedText = std::string(kStreamsPrefix) + "." + std::to_string(seconds) + "." +
                           std::to_string(streams) + "." + std::to_string(unixSeconds(now + kTestDataTicketLifetime)) +
                           "." + NewUUID();
  return signedText + "." + signature(token, signedText);
}

Result<TestDataTicket> CheckTestDataTicket(std::string_view presented, std::string_view token, std::int64_t seconds,
                                           TicketClock::time_point now) {
  // The {0, 0} slot means a ticket for several streams is refused here.
  return CheckTestDataTicket(presented, token, seconds, TestDataStreamSlot{}, now);
}

Result<TestDataTicket> CheckTestDataTicket(std::string_view presented, std::string_view token, std::int64_t seconds,
                                           TestDataStreamSlot slot, TicketClock::time_point now) {
  const Error notATicket{"not a ticket", ErrorKind::kMissing};
  std::vector<std::string_view> parts = splitDots(presented);
  // A one-stream ticket has no streams part; the rest is laid out alike.
  const bool many = parts.size() == 6 && parts[0] == kStreamsPrefix;
  if (!many && (parts.size() != 5 || parts[0] != kPrefix)) return notATicket;
  std::optional<std::int64_t> streams = many ? ParseDecimalInt(parts[2]) : std::optional<std::int64_t>(0);
  // Taking out the count after parsing it gives both layouts the same indexes: 1 length, 2 expiry,
  // 3 nonce, 4 MAC.
  if (many) parts.erase(parts.begin() + 2);
  std::optional<std::int64_t> length = ParseDecimalInt(parts[1]);
  std::optional<std::int64_t> expires = ParseDecimalInt(parts[2]);
  if (!length || !expires || !streams || !IsCanonicalUUID(parts[3]) || parts[4].size() != kMacHexSize)
    return notATicket;
  if (many && (*streams < 1 || *streams > kMaxStreams)) return notATicket;

  // Cut from the presented text itself, so the count erased from `parts` is still covered. The MAC
  // size check above keeps this subtraction from wrapping round.
  std::string_view signedText = presented.substr(0, presented.size() - kMacHexSize - 1);
  // Comes before the comparisons below, so their reasons are given for genuine tickets only. An
  // empty token is refused outright because an HMAC with an empty key can be computed by anyone.
  if (token.empty() || !ConstantTimeEquals(signature(token, signedText), parts[4]))
    return Error{"signature does not match", ErrorKind::kInvalid};
  if (*length != seconds)
    return Error{"made for a stream of " + std::to_string(*length) + " seconds", ErrorKind::kInvalid};
  const bool slotFits = many ? slot.streams == *streams && slot.stream >= 1 && slot.stream <= *streams
                             : slot.streams == 0 && slot.stream == 0;
  if (!slotFits) return Error{"made for " + std::to_string(many ? *streams : 1) + " streams", ErrorKind::kInvalid};
  // The expiry second itself still admits: with expiry 1800000300, the first refusal is at
  // 1800000301.
  if (unixSeconds(now) > *expires) return Error{"expired", ErrorKind::kInvalid};
  return TestDataTicket{*length, *expires, std::string(parts[3]), *streams, slot.stream};
}

// Checks neither signature nor expiry, so pass it a ticket that CheckTestDataTicket returned, with
// the same `now`.
bool UsedTickets::Claim(const TestDataTicket& ticket, TicketClock::time_point now) {
  const std::int64_t at = unixSeconds(now);
  std::lock_guard lock(mu_);
  // Strictly less, to match the expiry check: an entry must last as long as its ticket could still
  // be admitted, or a replay in that last second would pass.
  std::erase_if(expiresByNonce_, [at](const auto& entry) { return entry.second < at; });
  // Each stream of a ticket is its own entry; a one-stream ticket keeps its nonce alone.
  std::string key = ticket.streams == 0 ? ticket.nonce : ticket.nonce + "/" + std::to_string(ticket.stream);
  // emplace leaves an existing entry alone and reports false. Purge and insertion share one lock,
  // so of two simultaneous claims for a stream only one succeeds.
  return expiresByNonce_.emplace(std::move(key), ticket.expires).second;
}

std::size_t UsedTickets::Size() const {
  // Expired entries still count until the next Claim removes them.
  std::lock_guard lock(mu_);
  return expiresByNonce_.size();
}

}  // namespace pv
