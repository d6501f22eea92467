// Renders every shipped page template with sample data: each set parses, every value is escaped,
// no hash or token reaches a page, and links carry encoded path segments. With
// PATHVANE_PAGE_PREVIEW_DIR set, the rendered pages are also written there for a look in a browser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json/records.h"
#include "server/jobs/job_record.h"
#include "server/web/agent_admin.h"
#include "server/web/job_pages.h"
#include "server/web/page_steps.h"
#include "server/web/page_render.h"
#include "server/config/server_config.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

using pv::User;

// Renders page templates with filled-in records and searches the HTML for the links, form fields
// and texts a reader needs. A test builds a page record, mostly from loggedIn and the sample
// lists, and hands it to the fixture's render, which loads the template, makes the checks shared
// by the pages and returns the HTML for the test's own checks. The jsonFields overloads name the
// members of these records as page data. The samples hold markup and a password hash on purpose,
// so that the shared checks have something to catch. The fixture changes the working directory for
// the length of a test.
struct HomePagedata {
  pageInfo Pageinfo;
};
// The unnamed pointer is never read: it only picks the overload for its type.
constexpr auto jsonFields(const HomePagedata*) { return std::make_tuple(json::field("Pageinfo", &HomePagedata::Pageinfo)); }

// One shape for the list pages: the user list fills it with User, the agent list with
// AgentListRow.
template <class Row>
struct RowsPagedata {
  pageInfo Pageinfo;
  std::vector<Row> Rows;
};
// A template like the record itself, so a new row type needs no further overload for the page
// around it.
template <class Row>
constexpr auto jsonFields(const RowsPagedata<Row>*) {
  using S = RowsPagedata<Row>;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Rows", &S::Rows));
}

// Serves the add form with an empty user and the reset form with a name and a hash, which the page
// must not print.
struct UserPagedata {
  pageInfo Pageinfo;
  User Userinfo;
};
constexpr auto jsonFields(const UserPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &UserPagedata::Pageinfo), json::field("Userinfo", &UserPagedata::Userinfo));
}

struct AgentPagedata {
  pageInfo Pageinfo;
  Agent Agentinfo;
};
constexpr auto jsonFields(const AgentPagedata*) {
  return std::make_tuple(json::field("Pageinfo", &AgentPagedata::Pageinfo),
                         json::field("Agentinfo", &AgentPagedata::Agentinfo));
}

// Printed raw, this would put "<img src=x" into the page, the text that render searches for.
const std::string kEvil = "<img src=x onerror=alert(1)>";
// Has the shape of a stored password: the marker, then a bcrypt hash. Its "$2a$" is what render
// looks for, so a template that prints the password member fails the test.
const std::string kHash = "{HASH}$2a$14$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01";

// Page info of a logged-in administrator. Tests of the logged-out view use InitialPageInfo
// directly instead.
pageInfo loggedIn(Page page) {
  pageInfo info = InitialPageInfo(page);
  info.Authenticated = true;
  info.Username = "admin";
  FillRights(info, Role::Administrator);
  return info;
}

// The order matters: AgentPages picks agents by position, so [1] is agent 2 with the hostile name,
// [2] is agent 3 without a name and [3] is agent 7 with the token marker. Add new samples at the
// end.
std::vector<Agent> sampleAgents() {
  return {
      {"1", "lab-east", "Rack 4, Frankfurt", "0.1", "10.1.2.3", "8443", "", "push", "up", "sha256//abc="},
      {"2", kEvil, kEvil, "0.1", "agent-02.example.net", "8443", "", "push", "down", ""},
      {"3", "", "", "", "agent_03.lab", "0443", "", "push",
       "Get \"https://agent_03.lab:0443/info\": dial tcp: lookup agent_03.lab: no such host", ""},
      {"7", "", "", "", "192.0.2.7", "9443", "[INVALID TOKEN DETECTED]", "push", "pending", ""},
  };
}

// The pending job has to stay last, because JobPages removes it with pop_back to get a list
// without one. The failed job carries hostile text twice, as destination and within its error; the
// other rows leave out that last member.
std::vector<JobInfo> sampleJobs() {
  return {
      {"1_0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a", "ping", "completed", "1 (lab-east)", "example.org", "N/A", "N/A",
       "12.3456 ms", "N/A", "N/A", "success", "2026-12-18T20:01:02.5+01:00"},
      {"1_1f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a", "connect", "completed", "1 (lab-east)", kEvil, "N/A", "N/A", "N/A",
       "N/A", "N/A", "failed", "2026-12-18T20:03:00+01:00", "Failed to perform TCP connect to " + kEvil},
      {"2_2f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a", "speed", "complete", "1 (lab-east)", "2 (agent-02)", "", "5",
       "0.85 ms", "941.2 Mbps", "561.0 MB", "success", "2026-12-18T19:55:10+01:00"},
      {"3_4f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a", "", "", "", "", "", "", "", "", "", "", ""},  // a damaged file
      {"2_3f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a", "speed", "pending", "1 (lab-east)", "2 (agent-02)", "", "10", "", "",
       "", "", "0001-01-01T00:00:00Z"},
  };
}

class ShippedPagesTest : public ::testing::Test {
 protected:
  // Runs before each test, so the modifiers are registered before a template is loaded.
  void SetUp() override {
    RegisterTemplateModifiers();
    previous_ = fs::current_path();
    // Pages are loaded from the working directory, so it becomes the folder that contains the
    // pages folder.
    fs::current_path(fs::path(PATHVANE_PAGES_DIR).parent_path());
  }
  void TearDown() override { fs::current_path(previous_); }

  // Renders one page; checks what every page must hold and writes it to the preview folder.
  template <class T>
  std::string render(Page page, const T& data, const std::string& previewName) {
    Result<PageTemplates> set = LoadPageTemplates(page);
    EXPECT_TRUE(set.ok()) << PageTemplatePath(page) << ": " << (set.ok() ? "" : set.message());
    // EXPECT_TRUE records the failure but does not stop the function, so this return keeps a
    // failed result from being dereferenced. The empty string then fails the caller's searches for
    // expected text as well.
    if (!set.ok()) return "";
    std::string html = RenderBase(*set, data);
    // The title is searched for as it stands in the page info, so a title with a character that
    // HTML escapes would not match.
    EXPECT_NE(html.find("<title>" + data.Pageinfo.PageTitle + " · Pathvane</title>"), std::string::npos) << previewName;
    EXPECT_NE(html.find("data-page=\"" + data.Pageinfo.PageID + "\""), std::string::npos) << previewName;
    EXPECT_NE(html.find("</html>"), std::string::npos) << previewName;
    // Escaped text does not match: "&lt;img src=x" holds no "<" before "img".
    EXPECT_EQ(html.find("<img src=x"), std::string::npos) << previewName;
    // Looks for the bcrypt prefix and not the whole of kHash, so a page that prints the hash
    // without its marker is caught too.
    EXPECT_EQ(html.find("$2a$"), std::string::npos) << previewName;
    // getenv gives null when the variable is not set, and then nothing is written.
    if (const char* dir = std::getenv("PATHVANE_PAGE_PREVIEW_DIR")) {
      fs::create_directories(dir);
      // Binary mode keeps the line ends as they were rendered on each platform.
      std::ofstream out(fs::path(dir) / (previewName + ".html"), std::ios::binary);
      out << html;
      // Flushing here brings a failed write to light; the destructor of the stream would drop the
      // error silently.
      EXPECT_TRUE(out.flush()) << "cannot write the preview of " << previewName << " into " << dir;
    }
    return html;
  }

  // Directory to go back to; it is process-wide, so later tests would otherwise start in the wrong
  // place.
  fs::path previous_;
};

// An exact substring search: case, spaces and the order of attributes in `part` all count, so a
// change of markup alone can fail a test.
bool has(const std::string& html, const std::string& part) { return html.find(part) != std::string::npos; }

TEST_F(ShippedPagesTest, HomeAndLogin) {
  std::string out = render(Page::Home, HomePagedata{InitialPageInfo(Page::Home)}, "home_logged_out");
  EXPECT_TRUE(has(out, "href=\"/login\"")) << out;
  EXPECT_FALSE(has(out, "Log out"));
  HomePagedata in{loggedIn(Page::Home)};
  // The name of the logged-in user is shown on the page, which makes it a value to escape.
  in.Pageinfo.Username = kEvil;
  out = render(Page::Home, in, "home_logged_in");
  EXPECT_TRUE(has(out, "Log out"));
  // Needed beside the check in render, which would also pass if the page left the name out
  // altogether.
  EXPECT_TRUE(has(out, "&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_TRUE(has(out, "href=\"/jobs/add\""));

  out = render(Page::Login, HomePagedata{InitialPageInfo(Page::Login)}, "login");
  EXPECT_TRUE(has(out, "action=\"/login\""));
  EXPECT_TRUE(has(out, "name=\"username\""));
  EXPECT_TRUE(has(out, "name=\"password\""));
}

TEST_F(ShippedPagesTest, LoginHeldBack) {
  HomePagedata held{InitialPageInfo(Page::Login)};
  held.Pageinfo.ErrorMessage = "Too many failed logins. Please try again in 5 minutes.";
  std::string out = render(Page::Login, held, "login_held_back");
  // The match runs up to the closing tag, so it fails if text follows the message inside the
  // paragraph.
  EXPECT_TRUE(has(out, "role=\"alert\">Too many failed logins. Please try again in 5 minutes.</p>")) << out;
  EXPECT_TRUE(has(out, "action=\"/login\"")) << "the form stays, to try again";
}

TEST_F(ShippedPagesTest, UserPages) {
  // The second name needs encoding in a link, the third needs escaping in HTML and the fourth is
  // empty; the first is the plain case.
  RowsPagedata<User> list{loggedIn(Page::UserList), {{"admin", kHash}, {"a b/c?", kHash}, {kEvil, kHash}, {"", kHash}}};
  list.Pageinfo.StatusMessage = "Successfully deleted bob";
  list.Pageinfo.ErrorMessage = "Failed: Cannot delete own user";
  std::string out = render(Page::UserList, list, "list_users");
  // Space, slash and question mark become %20, %2F and %3F. Left as they are, the slash would
  // start a new path segment and the question mark the query.
  EXPECT_TRUE(has(out, "href=\"/useradmin/a%20b%2Fc%3F/reset\"")) << out;
  EXPECT_TRUE(has(out, "href=\"/useradmin/a%20b%2Fc%3F/delete\""));
  EXPECT_TRUE(has(out, "Successfully deleted bob"));
  EXPECT_TRUE(has(out, "Failed: Cannot delete own user"));
  EXPECT_FALSE(has(out, "/useradmin//"));  // the empty name gets no links
  // No rows at all: the shared checks in render suffice here, as they show that the template copes
  // with an empty list.
  render(Page::UserList, RowsPagedata<User>{loggedIn(Page::UserList), {}}, "list_users_empty");

  out = render(Page::AddUser, UserPagedata{loggedIn(Page::AddUser), {}}, "add_user");
  for (const char* field : {"name=\"username\"", "name=\"newpwd1\"", "name=\"newpwd2\"", "action=\"/useradmin/add\""}) {
    EXPECT_TRUE(has(out, field)) << field;
  }
  UserPagedata reset{loggedIn(Page::ResetPassword), {"a b/c?", kHash}};
  reset.Pageinfo.ErrorMessage = "Failed: Passwords do not match";
  out = render(Page::ResetPassword, reset, "reset_password");
  EXPECT_TRUE(has(out, "action=\"/useradmin/a%20b%2Fc%3F/reset\""));
  EXPECT_TRUE(has(out, "name=\"newpwd1\"") && has(out, "name=\"newpwd2\""));
}

TEST_F(ShippedPagesTest, AgentPages) {
  RowsPagedata<AgentListRow> list{loggedIn(Page::AgentList), {}};
  for (const Agent& a : sampleAgents()) {
    AgentListRow& row = list.Rows.emplace_back(ListRowOf(a));
    // Copied by hand, so that the marker of agent 7 is in its row, where it is looked for below.
    row.AuthToken = a.AuthToken;
  }
  // Agent 2 becomes the row of an agent that is up but refuses its token; its sample status "down"
  // is replaced for that.
  list.Rows[1].TokenRefused = true;
  list.Rows[1].TokenNote = "at the ping job";
  list.Rows[1].TokenAt = "2026-12-18T20:01:02+01:00";
  list.Rows[1].State = "up";
  // Agent 3 shows a short state and reason in place of the long dial error in its sample status.
  list.Rows[2].State = "down";
  list.Rows[2].StateReason = "unknown host";
  list.Pageinfo.StatusMessage = "New agent added";
  list.Pageinfo.ErrorMessage = "Failed: agent 2 refused its token";
  std::string out = render(Page::AgentList, list, "list_agents");
  EXPECT_TRUE(has(out, "data-state=\"up\""));
  EXPECT_TRUE(has(out, "lab-east") && has(out, "Rack 4, Frankfurt"));
  // Both spans are matched as one string, so the reason must follow the state directly, without
  // white space between them.
  EXPECT_TRUE(has(out, "<span class=\"state\" data-state=\"down\">down</span><span class=\"reason-text\">unknown host</span>"));
  EXPECT_TRUE(has(out, "<span class=\"badge bad\">token refused</span>"));
  EXPECT_TRUE(has(out, "Refused at the ping job"));
  // Agent 3 has no name, which shows that the links are built from the ID.
  EXPECT_TRUE(has(out, "href=\"/agentadmin/3/edit\"") && has(out, "href=\"/agentadmin/3/delete\""));
  EXPECT_TRUE(has(out, ">[INVALID TOKEN DETECTED]</span>")) << "the established marker, in its row";
  render(Page::AgentList, RowsPagedata<AgentListRow>{loggedIn(Page::AgentList), {}}, "list_agents_empty");

  out = render(Page::AddAgent, AgentPagedata{loggedIn(Page::AddAgent), {}}, "add_agent");
  for (const char* field : {"name=\"fqdn\"", "name=\"port\"", "name=\"authtoken\"", "action=\"/agentadmin/add\""}) {
    EXPECT_TRUE(has(out, field)) << field;
  }
  AgentPagedata edit{loggedIn(Page::EditAgent), sampleAgents()[3]};
  edit.Pageinfo.ErrorMessage = "Failed: Invalid Port Number.";
  out = render(Page::EditAgent, edit, "edit_agent");
  EXPECT_TRUE(has(out, "action=\"/agentadmin/7/edit\""));
  EXPECT_TRUE(has(out, "value=\"192.0.2.7\"") && has(out, "value=\"9443\""));
  EXPECT_TRUE(has(out, "value=\"[INVALID TOKEN DETECTED]\""));
  // Only the agent changes; the page info with its error message is used again. Agent 2 has no
  // token, so the password field must come out empty.
  edit.Agentinfo = sampleAgents()[1];
  out = render(Page::EditAgent, edit, "edit_agent_named");
  EXPECT_TRUE(has(out, "name=\"authtoken\" type=\"password\" value=\"\""));
}

// Page data for a list that fits on one page. Five jobs give Total 5, First 1 and Last 5; no jobs
// give 0 for all three.
JobListPagedata jobList(const std::vector<JobInfo>& jobs) {
  JobListPagedata data;
  data.Pageinfo = loggedIn(Page::JobList);
  for (const JobInfo& j : jobs) data.Rows.push_back(JobRowOf(j, sampleAgents()));
  data.Total = std::to_string(jobs.size());
  data.First = jobs.empty() ? "0" : "1";
  data.Last = std::to_string(jobs.size());
  return data;
}

TEST_F(ShippedPagesTest, JobPages) {
  JobListPagedata list = jobList(sampleJobs());
  // As the third of 40 pages.
  list.Total = "8000";
  // With 200 jobs to a page, the third page runs from 2 * 200 + 1 = 401 to 3 * 200 = 600, and 40
  // pages hold 8000. These are texts for the template; the rows stay the few samples.
  list.First = "401";
  list.Last = "600";
  // A 0 from PageNumbers is a gap and becomes "…" without a link. The current page, 3, has no link
  // either but carries the mark; 40 becomes "40" with the link "/jobs?page=40".
  for (std::size_t n : PageNumbers(3, 40)) {
    list.Pages.push_back({n ? std::to_string(n) : "…", n && n != 3 ? "/jobs?page=" + std::to_string(n) : "", n == 3});
  }
  list.Previous = "/jobs?page=2";
  list.Next = "/jobs?page=4";
  std::string out = render(Page::JobList, list, "list_jobs");
  EXPECT_TRUE(has(out, "href=\"/jobs/1_0f8c2a64-9d51-4c0e-8a77-5b1e2f3d4c5a/delete\""));
  EXPECT_TRUE(has(out, "data-status=\"failed\""));
  // Values in decimal units with the digits the record holds; the reason of the failure.
  EXPECT_TRUE(has(out, "941 Mbps") && has(out, "588 MB") && has(out, "12.3 ms")) << out;
  EXPECT_TRUE(has(out, "<span class=\"reason\">Failed to perform TCP connect to &lt;img"));
  // The source is the agent number taken from "1 (lab-east)", and the "&" between the parameters
  // is itself escaped in the attribute.
  EXPECT_TRUE(has(out, "href=\"/history?type=ping&amp;source=1&amp;host=example.org\""));
  EXPECT_TRUE(has(out, "Jobs 401–600 of 8000"));
  EXPECT_TRUE(has(out, "href=\"/jobs?page=40\"") && has(out, "href=\"/jobs?page=4\" rel=\"next\""));
  EXPECT_TRUE(has(out, "href=\"/rest/v1/jobs.csv?limit=1000\"") && has(out, "href=\"/rest/v1/jobs?limit=1000\""));
  std::vector<JobInfo> finished = sampleJobs();
  // Drops the pending job at the end of the samples.
  finished.pop_back();
  render(Page::JobList, jobList(finished), "list_jobs_finished");
  render(Page::JobList, jobList({}), "list_jobs_empty");

  NewJobPagedata job{loggedIn(Page::NewJob), {}, sampleAgents(), {}};
  job.Pageinfo.StatusMessage = "Successfully added job";
  out = render(Page::NewJob, job, "new_job");
  for (const char* field : {"name=\"testType\"", "name=\"Source\"", "name=\"destchk\"", "name=\"DestinationAgent\"",
                            "name=\"DestinationCustom\"", "name=\"port\"", "name=\"duration\"", "action=\"/jobs/add\""}) {
    EXPECT_TRUE(has(out, field)) << field;
  }
  EXPECT_TRUE(has(out, "value=\"ping\"") && has(out, "value=\"connect\"") && has(out, "value=\"speed\""));
  EXPECT_TRUE(has(out, "value=\"agent\""));
  EXPECT_TRUE(has(out, "<option value=\"1\">lab-east"));
  render(Page::NewJob, NewJobPagedata{loggedIn(Page::NewJob), {}, {}, {}}, "new_job_no_agents");
  // A refused post: the error, and the form as it was entered.
  NewJobPagedata refused{loggedIn(Page::NewJob), {}, sampleAgents(), {"connect", "3", "custom", "1", "db.lab", "80x", "", "5"}};
  refused.Pageinfo.ErrorMessage = "Failed: Invalid port";
  out = render(Page::NewJob, refused, "new_job_refused");
  // The port comes back as typed, "80x", although it is no number, so the user can correct it.
  EXPECT_TRUE(has(out, "data-port=\"80x\"") && has(out, "data-destination-custom=\"db.lab\""));
  EXPECT_TRUE(has(out, "class=\"message error\" role=\"alert\">Failed: Invalid port"));

  // The page for an address that no route knows.
  out = render(Page::NotFound, HomePagedata{loggedIn(Page::NotFound)}, "not_found");
  EXPECT_TRUE(has(out, "Page not found") && has(out, "href=\"/jobs\""));
}

}  // namespace
}  // namespace pv::server
