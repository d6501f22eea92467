// The file form of the alerts awaiting delivery.
#include "server/context/alert_queue_file.h"

#include "common/json/json.h"

namespace pv::server {
namespace {

// Turns the list of waiting deliveries into indented JSON and back. EncodeAlertQueue copies each
// Delivery into plain Stored structs, and the jsonFields overloads tell the JSON code which
// members they have. DecodeAlertQueue goes the other way and checks each element before it builds
// a Delivery from it. One bad element fails the whole decode, so a caller gets either the full
// list or an error. Nothing is kept between calls.
struct StoredNotice {
  std::string Schedule, Type, Source, Destination, Port, SourceName, DestinationName, History;
  bool DestinationIsAgent = false;
  std::string State;
  bool Firing = true;
  bool Test = false;
  std::string StartsAt, EndsAt, LatestAt, Reason, Figures;
};
// The pointer is unnamed and never read; its type alone picks the overload. The quoted names are
// the keys in the file, so renaming one loses that value in files already written.
constexpr auto jsonFields(const StoredNotice*) {
  using S = StoredNotice;
  using json::field;
  return std::make_tuple(field("Schedule", &S::Schedule), field("Type", &S::Type), field("Source", &S::Source),
                         field("Destination", &S::Destination), field("Port", &S::Port),
                         field("SourceName", &S::SourceName), field("DestinationName", &S::DestinationName),
                         field("History", &S::History), field("DestinationIsAgent", &S::DestinationIsAgent),
                         field("State", &S::State), field("Firing", &S::Firing), field("Test", &S::Test),
                         field("StartsAt", &S::StartsAt), field("EndsAt", &S::EndsAt),
                         field("LatestAt", &S::LatestAt), field("Reason", &S::Reason), field("Figures", &S::Figures));
}

struct StoredDelivery {
  std::int64_t ID = 0;
  std::string Kind;
  std::string Target;
  std::int64_t Attempts = 0;
  std::string QueuedAt, DueAt;
  StoredNotice Notice;
};
constexpr auto jsonFields(const StoredDelivery*) {
  using S = StoredDelivery;
  using json::field;
  return std::make_tuple(field("ID", &S::ID), field("Kind", &S::Kind), field("Target", &S::Target),
                         field("Attempts", &S::Attempts), field("QueuedAt", &S::QueuedAt), field("DueAt", &S::DueAt),
                         field("Notice", &S::Notice));
}

struct StoredQueue {
  std::vector<StoredDelivery> Deliveries;
};
constexpr auto jsonFields(const StoredQueue*) { return std::make_tuple(json::field("Deliveries", &StoredQueue::Deliveries)); }

std::string timeText(JobTime t) {
  return FormatJobTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::time_point(t.time_since_epoch())));
}

}  // namespace

std::string EncodeAlertQueue(const std::vector<Delivery>& deliveries) {
  StoredQueue q;
  for (const Delivery& d : deliveries) {
    const AlertNotice& n = d.notice;
    const AlertSubject& s = n.subject;
    // The braces fill StoredDelivery and StoredNotice by position, so the order here must follow
    // their declarations; many neighbours are strings, and two of them swapped would still
    // compile. The text from TargetKindName has to be one of the two kinds that DecodeAlertQueue
    // accepts.
    q.Deliveries.push_back(
        {static_cast<std::int64_t>(d.id), std::string(TargetKindName(d.kind)), d.target, d.attempts, timeText(d.queuedAt),
         timeText(d.dueAt),
         {s.schedule, s.type, s.source, s.destination, s.port, s.sourceName, s.destinationName, s.historyPath,
          s.destinationIsAgent, n.state, n.firing, n.test, timeText(n.startsAt), timeText(n.endsAt),
          n.latestAt ? timeText(*n.latestAt) : "", n.reason, n.figures}});
  }
  return json::EncodeIndented(q);
}

Result<std::vector<Delivery>> DecodeAlertQueue(std::string_view text) {
  StoredQueue q;
  json::LenientReport report = json::DecodeLenient(text, q);
  if (!report.ok) return Error{report.syntaxError ? "not valid JSON" : report.error, ErrorKind::kInvalid};
  std::vector<Delivery> out;
  for (const StoredDelivery& s : q.Deliveries) {
    const StoredNotice& sn = s.Notice;
    const std::optional<JobTime> queued = ParseJobTime(s.QueuedAt), due = ParseJobTime(s.DueAt),
                                 starts = ParseJobTime(sn.StartsAt), ends = ParseJobTime(sn.EndsAt);
    // An ID of 0, the default in StoredDelivery, is refused along with negative ones, which also
    // keeps the cast to unsigned below from wrapping: -1 would become 18446744073709551615.
    // LatestAt is not tested, because a notice may lack it.
    if ((s.Kind != "alertmanager" && s.Kind != "webhook") || s.Target.empty() || !queued || !due || !starts || !ends ||
        s.ID <= 0)
      return Error{"delivery " + std::to_string(s.ID) + " is not one", ErrorKind::kInvalid};
    Delivery d;
    d.id = static_cast<std::uint64_t>(s.ID);
    // The check above lets only two kinds through, so whatever is not alertmanager is a webhook
    // here; a third kind needs both places changed.
    d.kind = s.Kind == "alertmanager" ? TargetKind::kAlertmanager : TargetKind::kWebhook;
    d.target = s.Target;
    d.attempts = static_cast<int>(s.Attempts);
    d.queuedAt = *queued;
    d.dueAt = *due;
    // Filled by position again, but in a different order from StoredNotice: DestinationIsAgent
    // comes before Port here and after History there.
    d.notice.subject = {sn.Schedule, sn.Type, sn.Source, sn.Destination, sn.DestinationIsAgent,
                        sn.Port, sn.SourceName, sn.DestinationName, sn.History};
    d.notice.state = sn.State;
    d.notice.firing = sn.Firing;
    d.notice.test = sn.Test;
    d.notice.startsAt = *starts;
    d.notice.endsAt = *ends;
    // Stays optional: text that does not parse leaves the notice without a latest time instead of
    // failing the decode.
    d.notice.latestAt = ParseJobTime(sn.LatestAt);
    d.notice.reason = sn.Reason;
    d.notice.figures = sn.Figures;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace pv::server
