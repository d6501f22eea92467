// The job pages: the job list, the new-job form that starts tests, and deleting a job.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/http/http.h"
#include "server/jobs/job_record.h"
#include "server/web/page_render.h"
#include "server/context/server_context.h"

namespace pv::server {

// The job list shows this many rows a page.
inline constexpr std::size_t kJobListPageSize = 200;

// One row of the job list: the stored record under its own member names, then its values for
// people (decimal units, three significant digits) and the address of its test's history.
struct JobRow : JobInfo {
  std::string RTTText;
  std::string SpeedText;
  std::string SizeText;
  std::string HistoryLink;
  std::string LossText;    // a probe series: "2 % loss (98 of 100)"
  std::string SpreadText;  // a probe series: "min 20.3 · max 20.5 · mdev 0.083 ms"
  std::string ClockText;   // "kernel timestamp, 1 µs"
  std::string IsDegraded;  // "true" when Degraded is not empty
  // Speed with streams (SpeedFigureTexts): the flag beside the rate, each stream, both sides' CPU.
  std::string CpuBoundText;
  std::string StreamsText;
  std::string CpuText;
};
constexpr auto jsonFields(const JobRow*) {
  using R = JobRow;
  using T = std::string;
  using json::field;
  return std::make_tuple(field<R, T>("ID", &R::ID), field<R, T>("Type", &R::Type), field<R, T>("State", &R::State),
                         field<R, T>("Source", &R::Source), field<R, T>("Destination", &R::Destination),
                         field<R, T>("Port", &R::Port), field<R, T>("Duration", &R::Duration),
                         field<R, T>("RTT", &R::RTT), field<R, T>("Speed", &R::Speed), field<R, T>("Size", &R::Size),
                         field<R, T>("Status", &R::Status), field<R, T>("Updated", &R::Updated),
                         field<R, T>("Reason", &R::Reason), field<R, T>("RTTText", &R::RTTText),
                         field<R, T>("SpeedText", &R::SpeedText), field<R, T>("SizeText", &R::SizeText),
                         field<R, T>("HistoryLink", &R::HistoryLink), field<R, T>("Degraded", &R::Degraded),
                         field<R, T>("LossText", &R::LossText), field<R, T>("SpreadText", &R::SpreadText),
                         field<R, T>("ClockText", &R::ClockText), field<R, T>("IsDegraded", &R::IsDegraded),
                         field<R, T>("CpuBoundText", &R::CpuBoundText), field<R, T>("StreamsText", &R::StreamsText),
                         field<R, T>("CpuText", &R::CpuText));
}

// The row of a stored record: its values for people (a text that does not read as a value is
// shown as stored, "Unknown" for instance; "N/A" not at all) and its history's address.
JobRow JobRowOf(JobInfo job, const std::vector<Agent>& agents);

// A link to another page of the job list.
struct PageLink {
  std::string Label;
  std::string Link;  // "" for the page shown and for a gap ("…")
  bool Current = false;
};
constexpr auto jsonFields(const PageLink*) {
  return std::make_tuple(json::field("Label", &PageLink::Label), json::field("Link", &PageLink::Link),
                         json::field("Current", &PageLink::Current));
}

struct JobListPagedata {
  pageInfo Pageinfo;
  std::vector<JobRow> Rows;
  std::string Total;       // every stored job
  std::string First;       // the number of the first row shown, from 1
  std::string Last;        // and of the last
  std::vector<PageLink> Pages;  // empty when one page holds every job
  std::string Previous;    // the previous page; "" on the first
  std::string Next;        // the next page; "" on the last
};
constexpr auto jsonFields(const JobListPagedata*) {
  using S = JobListPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Rows", &S::Rows),
                         json::field("Total", &S::Total), json::field("First", &S::First),
                         json::field("Last", &S::Last), json::field("Pages", &S::Pages),
                         json::field("Previous", &S::Previous), json::field("Next", &S::Next));
}

// The page numbers a job list of `pages` pages links to from page `current` (both from 1):
// the first, the last and two either side of the current one, with 0 for each gap between them.
std::vector<std::size_t> PageNumbers(std::size_t current, std::size_t pages);

// The fields of a refused new-job form, shown again on the next display of the form.
struct EnteredForm {
  std::string testType;
  std::string Source;
  std::string destchk;
  std::string DestinationAgent;
  std::string DestinationCustom;
  std::string port;
  std::string duration;
  std::string repeat;
  std::string count;
  std::string interval;
  std::string maxRtt;
  std::string maxLoss;
  std::string minSpeed;
  std::string streams;
};
constexpr auto jsonFields(const EnteredForm*) {
  using S = EnteredForm;
  using json::field;
  return std::make_tuple(field("testType", &S::testType), field("Source", &S::Source), field("destchk", &S::destchk),
                         field("DestinationAgent", &S::DestinationAgent),
                         field("DestinationCustom", &S::DestinationCustom), field("port", &S::port),
                         field("duration", &S::duration), field("repeat", &S::repeat), field("count", &S::count),
                         field("interval", &S::interval), field("maxRtt", &S::maxRtt),
                         field("maxLoss", &S::maxLoss), field("minSpeed", &S::minSpeed),
                         field("streams", &S::streams));
}

// The session value that carries a refused form's fields ("name=value" texts) to the next
// display of the form, and the longest value it carries (a longer one is not kept, so that the
// session cookie keeps its size).
inline constexpr const char* kEnteredFormKey = "_form";
inline constexpr std::size_t kMaxKeptField = 128;

struct NewJobPagedata {
  pageInfo Pageinfo;
  JobInfo Job;
  std::vector<Agent> Agents;  // tokens emptied
  EnteredForm Entered;        // empty unless the last post was refused
};
constexpr auto jsonFields(const NewJobPagedata*) {
  using S = NewJobPagedata;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("JobInfo", &S::Job),
                         json::field("Agents", &S::Agents), json::field("Entered", &S::Entered));
}

// GET "/jobs?page=N": the stored jobs in listing order, kJobListPageSize of them from page N
// (1 by default; past the last page the last), read from their files (the page sorts its own rows
// newest first); 403 to "/login" without a logged-in session.
void listJobs(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/jobs/add": the form; POST: checks the form, starts the test, queues its message and
// redirects back (an unknown test type gets 200 with an empty body). A refusal is queued as an
// error ("Failed: Invalid port") and keeps the form's fields for the form shown next.
void newJobUI(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

// GET "/jobs/{id}/delete": erases the job and redirects to "/jobs", whatever the outcome.
void JobDeleteGet(ServerContext& ctx, http::ResponseWriter& w, http::Request& r);

}  // namespace pv::server
