// Parallel streams of a speed test: their rule, their addresses and their answer members.
#include "agent/speed_streams.h"

#include <algorithm>
#include <cstdio>

#include "common/http/test_data.h"

namespace pv::agent {
namespace {

std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string micros(std::int64_t ns) { return std::to_string(ns / 1000); }

}  // namespace

Result<int> StreamCountOf(const SpeedRequest& request) {
  if (std::isnan(request.streams)) return 0;
  if (!(request.streams >= 1 && request.streams <= kMaxTestStreams) || request.streams != std::floor(request.streams))
    return Error{"Invalid streams " + numberText(request.streams) + ": a whole number from 1 to " +
                     std::to_string(kMaxTestStreams) + " is allowed",
                 ErrorKind::kInvalid};
  return static_cast<int>(request.streams);
}

std::string StreamUri(const std::string& uri, int streams, int stream) {
  std::string out = uri.substr(0, uri.find('#'));
  out += out.find('?') == std::string::npos ? "?" : (out.back() == '?' || out.back() == '&' ? "" : "&");
  return out + "streams=" + std::to_string(streams) + "&stream=" + std::to_string(stream);
}

DownloadOutcome TotalOf(const std::vector<DownloadOutcome>& each) {
  DownloadOutcome total;
  total.status = 200;
  bool first = true;
  for (const DownloadOutcome& s : each) {
    total.broken = total.broken || s.broken || !s.answered;
    if (!s.answered) continue;
    if (total.status == 200) total.status = s.status;
    total.headersAfter = first ? s.headersAfter : std::min(total.headersAfter, s.headersAfter);
    first = false;
    total.answered = true;
    total.bytes += s.bytes;
    total.endedAfter = std::max(total.endedAfter, s.endedAfter);
  }
  if (!total.answered) total.status = 0;
  return total;
}

bool SideCpuBound(const CpuUse& use, std::optional<std::int64_t> socketWaitNs) {
  const double share = BusiestThreadShare(use);
  if (share > kCpuBoundShare) return true;
  return use.busiestSwitches && socketWaitNs && share >= kCpuStarvedFloor &&
         static_cast<double>(*socketWaitNs) < kSocketWaitShare * static_cast<double>(use.wallNs);
}

std::optional<CpuUse> SendingCpuOf(const std::vector<StreamOutcome>& each, std::optional<std::int64_t>* socketWaitNs) {
  std::optional<CpuUse> most;
  for (const StreamOutcome& s : each) {
    if (!s.sendingCpu) continue;
    if (!most) most = CpuUse{};
    if (s.sendingCpu->busiestThreadNs >= most->busiestThreadNs) {
      most->busiestSwitches = s.sendingCpu->busiestSwitches;
      if (socketWaitNs) *socketWaitNs = s.sendingSocketWaitNs;
    }
    most->processNs = std::max(most->processNs, s.sendingCpu->processNs);
    most->busiestThreadNs = std::max(most->busiestThreadNs, s.sendingCpu->busiestThreadNs);
    most->wallNs = std::max(most->wallNs, s.sendingCpu->wallNs);
  }
  return most;
}

std::int64_t StreamBitsPerSecond(const StreamOutcome& stream) {
  const std::int64_t ns = std::max<std::int64_t>(1'000'000, stream.endedAfter.count());
  return static_cast<std::int64_t>(static_cast<double>(stream.bytes) * 8e9 / static_cast<double>(ns));
}

std::string StreamMembers(const StreamFigures& f) {
  std::string out = "\"streams\":" + std::to_string(f.streams);
  if (f.each.empty()) return out;
  std::string bps, bytes;
  for (const StreamOutcome& s : f.each) {
    if (!bps.empty()) bps += ',', bytes += ',';
    bps += std::to_string(StreamBitsPerSecond(s));
    bytes += std::to_string(s.bytes);
  }
  out += ",\"stream_bps\":[" + bps + "],\"stream_bytes\":[" + bytes + "]";
  out += ",\"fetch_process_us\":" + micros(f.fetchingCpu.processNs) + ",\"fetch_thread_us\":" +
         micros(f.fetchingCpu.busiestThreadNs) + ",\"fetch_wall_us\":" + micros(f.fetchingCpu.wallNs);
  auto sending = [&](std::int64_t CpuUse::*figure) { return f.sendingCpu ? micros((*f.sendingCpu).*figure) : "null"; };
  out += ",\"send_process_us\":" + sending(&CpuUse::processNs) + ",\"send_thread_us\":" +
         sending(&CpuUse::busiestThreadNs) + ",\"send_wall_us\":" + sending(&CpuUse::wallNs);
  const bool fetching = SideCpuBound(f.fetchingCpu, f.fetchingSocketWaitNs);
  const bool sendingBound = f.sendingCpu && SideCpuBound(*f.sendingCpu, f.sendingSocketWaitNs);
  out += ",\"cpu_bound\":";
  out += fetching || sendingBound ? "true" : "false";
  out += ",\"cpu_bound_side\":";
  out += fetching && sendingBound ? "\"both\"" : fetching ? "\"fetching\"" : sendingBound ? "\"sending\"" : "\"\"";
  auto switches = [](const std::optional<CpuUse>& use, std::int64_t ThreadSwitches::*count) {
    return use && use->busiestSwitches ? std::to_string((*use->busiestSwitches).*count) : std::string("null");
  };
  out += ",\"fetch_thread_voluntary\":" + switches(f.fetchingCpu, &ThreadSwitches::voluntary) +
         ",\"fetch_thread_involuntary\":" + switches(f.fetchingCpu, &ThreadSwitches::involuntary) +
         ",\"send_thread_voluntary\":" + switches(f.sendingCpu, &ThreadSwitches::voluntary) +
         ",\"send_thread_involuntary\":" + switches(f.sendingCpu, &ThreadSwitches::involuntary);
  auto waited = [](const std::optional<std::int64_t>& ns) { return ns ? micros(*ns) : std::string("null"); };
  out += ",\"fetch_socket_wait_us\":" + waited(f.fetchingSocketWaitNs) +
         ",\"send_socket_wait_us\":" + waited(f.sendingCpu ? f.sendingSocketWaitNs : std::nullopt);
  return out;
}

}  // namespace pv::agent
