// The JSON request body decoder over any body and Content-Type, into the shared request record
// and into the agent's ping and connect record with its series rules.
#include "common/http/series_members.h"
#include "common/http/decode_json_body.h"
#include "common/json/records.h"
#include "fuzz/fuzz.h"

// Decodes one generated body twice through the same request, first into a RequestInput, then into
// a ProbeRequest. A malformed result of the first pass must carry an expected status and a
// message. The series rules are checked only when the second pass decodes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = pv::fuzz::Text(data, size);
  // The first byte picks the Content-Type, the rest is the body.
  static const char* kTypes[] = {"application/json", "", "text/plain", "application/json; charset=utf-8"};
  // A first byte of 'a' is 97, and 97 % 4 = 1 picks the empty type, so no Content-Type header is
  // set.
  std::string type = in.empty() ? "" : kTypes[static_cast<unsigned char>(in[0]) % 4];
  // substr(1) on an empty view would throw, so empty input is passed on as it is.
  std::string body(in.empty() ? in : in.substr(1));
  pv::http::Request r;
  r.method = "POST";
  r.target = r.path = "/rest/v1/ping";
  if (!type.empty()) r.headers.set("Content-Type", type);
  // The reader refers to body and consumes nothing, so the second decode gets the same bytes
  // again.
  r.bodyReader = [&](std::size_t limit) -> pv::Result<pv::http::Body> {
    pv::http::Body b;
    b.tooLarge = body.size() > limit;
    b.data = body.substr(0, limit);
    return b;
  };
  pv::RequestInput input;
  pv::BodyDecodeResult res = pv::detail::decodeJSONBody(r, pv::json::detail::typeOf<pv::RequestInput>(), &input);
  if (res.kind == pv::BodyDecodeResult::kMalformed) {
    int s = res.malformed.status;
    pv::fuzz::Require(s == 400 || s == 413 || s == 415, "a rejection answers 400, 413 or 415");
    pv::fuzz::Require(!res.malformed.msg.empty(), "a rejection has a message");
  }
  pv::ProbeRequest probe;
  if (pv::detail::decodeJSONBody(r, pv::json::detail::typeOf<pv::ProbeRequest>(), &probe).ok()) {
    auto plan = pv::SeriesPlanOf(probe, std::chrono::milliseconds(2000));
    if (!plan.ok()) {
      pv::fuzz::Require(!plan.message().empty(), "a refused series says why");
    } else if (*plan) {
      const pv::SeriesPlan& p = **plan;
      pv::fuzz::Require(p.count >= 1 && p.count <= pv::kMaxCount, "a series has 1 to 1000 probes");
      pv::fuzz::Require(p.interval >= pv::kMinInterval, "probes are at least 0.2 s apart");
      // 1000 probes 0.3 s apart take exactly 300 s and pass; the bound leaves one microsecond
      // over.
      pv::fuzz::Require(p.count * p.interval <= pv::kMaxSeries + std::chrono::microseconds(1),
                        "a series lasts at most 300 s");
    }
  }
  return 0;
}
