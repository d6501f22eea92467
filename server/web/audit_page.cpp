// The audit page.
#include "server/web/audit_page.h"

#include "common/base/time_parts.h"
#include "server/web/page_steps.h"

namespace pv::server {
namespace {

// One audit entry as text, filled by position from AuditPage, so the order of the members matters.
struct AuditRow {
  std::string Time;  // RFC 3339, UTC; the page shows it in the browser's zone
  std::string User;
  std::string Via;
  std::string Action;
  std::string Target;
  std::string Detail;
};
constexpr auto jsonFields(const AuditRow*) {
  using R = AuditRow;
  using json::field;
  return std::make_tuple(field("Time", &R::Time), field("User", &R::User), field("Via", &R::Via),
                         field("Action", &R::Action), field("Target", &R::Target), field("Detail", &R::Detail));
}

struct AuditPagedata {
  pageInfo Pageinfo;
  std::vector<AuditRow> Rows;
};
constexpr auto jsonFields(const AuditPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &AuditPagedata::Pageinfo), json::field("Rows", &AuditPagedata::Rows));
}

// The literal "Z" is correct only because the parts come from UtcTime. Zero seconds gives
// "1970-01-01T00:00:00Z", 20 characters, which leaves room to spare in the buffer.
std::string rfc3339(std::int64_t seconds) {
  std::tm tm = UtcTime(static_cast<std::time_t>(seconds));
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

void AuditPage(ServerContext& ctx, http::ResponseWriter& w, http::Request& r) {
  Session session = GetSession(ctx, r);
  auto set = LoadLoggedInPage(w, session, Page::Audit);
  // An empty result means the request has been answered, whether the login or the page was the
  // obstacle.
  if (!set) return;
  AuditPagedata data{InitialPageInfo(Page::Audit), {}};
  // The strings are moved out of the entries, so Newest must hand over entries of its own; moving
  // from the log itself would empty it.
  for (AuditEntry& e : ctx.audit.Newest(kAuditPageRows))
    data.Rows.push_back(AuditRow{rfc3339(e.Time), std::move(e.User), std::move(e.Via), std::move(e.Action),
                                 std::move(e.Target), std::move(e.Detail)});
  FinishLoggedInPage(ctx, w, session, *set, data);
}

}  // namespace pv::server
