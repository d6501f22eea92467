// The pieces of the HTTPS frame's limits under load: which connections count as one client, the
// shared budget of memory for unfinished request headers, and the throttled log of what the
// limits turned away.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace pv::frame {

using Clock = std::chrono::steady_clock;

// The key under which connections from one client are counted: the IPv4 address (an IPv4-mapped
// IPv6 address counts as its IPv4 address), or for IPv6 the /64 prefix, since one host is
// commonly given a whole /64 and may pick any address in it. "192.0.2.7", "2001:db8:1:2::/64".
std::string AddressKey(const boost::asio::ip::address& address);

// Bytes of unfinished request headers held across every connection beyond each one's small
// allowance. Thread-safe.
class HeaderBudget {
 public:
  explicit HeaderBudget(std::size_t limit) : limit_(limit) {}

  // Takes n bytes when they fit within the limit; false (nothing taken) when they do not.
  bool Take(std::size_t n);
  // Gives back n bytes taken before.
  void Give(std::size_t n) { used_.fetch_sub(n); }

  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What the limits did to a connection.
enum class LimitEvent {
  kRefused,       // over a cap with nothing to make room: a short 503 after the handshake
  kDropped,       // over a cap while many refusals were under way: closed before the handshake
  kEvicted,       // an idle connection closed to make room for a new one
  kHeaderBudget,  // a request header refused because the shared budget was spent
};

// Counts the events and writes them to the process log without flooding it: the first event
// writes a line of its own; later ones are counted and written as one line of counts at most
// every `interval`. Thread-safe.
class LimitLog {
 public:
  explicit LimitLog(std::chrono::seconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Counts one event; `detail` says what happened (used when the event gets a line of its own).
  void Note(LimitEvent event, const std::string& detail, Clock::time_point now = Clock::now());
  // Writes the counts not yet written, once `interval` has passed since the last line.
  void Flush(Clock::time_point now = Clock::now());

  // Totals since start, by event.
  std::uint64_t total(LimitEvent event) const;

 private:
  void writeCounts(Clock::time_point now);  // under mu_

  const std::chrono::seconds interval_;
  mutable std::mutex mu_;
  std::uint64_t totals_[4] = {};
  std::uint64_t pending_[4] = {};  // counted, not yet written
  bool wrote_ = false;
  Clock::time_point lastLine_;
};

}  // namespace pv::frame
