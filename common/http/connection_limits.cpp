// Client keys, the header budget and the throttled log of the HTTPS frame's limits.
#include "common/http/connection_limits.h"

#include "common/base/process_log.h"

namespace pv::frame {

// Turns an address into the text one client is counted under, keeps a lock-free count of header
// bytes against a limit, and thins out log lines about refused connections. LimitLog adds each
// event to its running total, then either writes it as its own line or leaves it pending for the
// next line of counts. Both kinds of line restart the interval through lastLine_, under one mutex.
std::string AddressKey(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  // The first 8 bytes are the /64 prefix, so clearing the rest gives neighbours the same key.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool HeaderBudget::Take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    // Testing n > limit_ first keeps limit_ - n from wrapping, and used + n is never formed when
    // it could overflow. A failed exchange reloads `used`, so the check runs again on the fresh
    // value.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void LimitLog::Note(LimitEvent event, const std::string& detail, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto i = static_cast<std::size_t>(event);
  ++totals_[i];
  std::uint64_t waiting = 0;
  for (std::uint64_t n : pending_) waiting += n;
  // A first event, or one after a quiet spell, gets a line that says what happened.
  if (!wrote_ || (waiting == 0 && now - lastLine_ >= interval_)) {
    wrote_ = true;
    lastLine_ = now;
    Log("http: " + detail + "; what the limits turn away next is counted in one line every " +
        std::to_string(interval_.count()) + "s");
    return;
  }
  ++pending_[i];
  if (now - lastLine_ >= interval_) writeCounts(now);
}

void LimitLog::Flush(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - lastLine_ >= interval_) writeCounts(now);
}

void LimitLog::writeCounts(Clock::time_point now) {
  std::uint64_t any = 0;
  for (std::uint64_t n : pending_) any += n;
  // Leaves lastLine_ alone, so a quiet spell is still measured from the last line written.
  if (any == 0) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - lastLine_).count();
  Logf("http: in the last %llds: %llu connections refused with 503, %llu closed before the handshake, "
       "%llu idle connections closed to make room, %llu request headers refused for the header budget",
       static_cast<long long>(secs), static_cast<unsigned long long>(pending_[0]),
       static_cast<unsigned long long>(pending_[1]), static_cast<unsigned long long>(pending_[2]),
       static_cast<unsigned long long>(pending_[3]));
  for (std::uint64_t& n : pending_) n = 0;
  lastLine_ = now;
}

std::uint64_t LimitLog::total(LimitEvent event) const {
  std::lock_guard lock(mu_);
  return totals_[static_cast<std::size_t>(event)];
}

}  // namespace pv::frame
