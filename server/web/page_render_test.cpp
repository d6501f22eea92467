// Tests of page rendering: the data scheme, escaping, loading errors and tolerated render errors.
#include "server/web/page_render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "common/testing/temp_folder.h"

namespace pv::server {
namespace {

namespace fs = std::filesystem;

// These tests write small template files into a temporary working folder, load them as the login
// page's set and compare the rendered text or the load error. The two record types supply the
// data, and their `jsonFields` overloads give the keys that the templates use. The fixture's
// `render` joins writing, loading and rendering; tests that need a failed load, an altered set or
// threads take these steps themselves. The loader opens paths relative to the working folder,
// which belongs to the whole process, so the fixture enters its folder before each test and leaves
// it afterwards.
struct Item {
  std::string Name;
  int Count = 0;
};
// The pointer only selects the overload and is never read.
constexpr auto jsonFields(const Item*) {
  return std::make_tuple(json::field("Name", &Item::Name), json::field("Count", &Item::Count));
}

// Data with both outcomes of the generated sections: `Empty`, `No`, `None` and `Null` keep their
// defaults and so show the "No" or "Not" variants, while a test fills the others.
struct Sample {
  pageInfo Pageinfo;
  std::string Text;
  std::string Empty;
  bool Yes = true;
  bool No = false;
  std::int64_t Big = 0;
  std::vector<Item> Rows;
  std::vector<Item> None;
  // Without a value this is a null list, which the walk must recognise before asking for its size.
  std::optional<std::vector<Item>> Null;
  // The elements are not records and have no keys, so each is stored under the list's own key:
  // {{Tags}} inside {{#Tags}}.
  std::vector<std::string> Tags;
};
// Each key also forms section names, so renaming "Rows" here would change {{#HasRows}} and
// {{#NoRows}} in the templates too.
constexpr auto jsonFields(const Sample*) {
  using S = Sample;
  return std::make_tuple(json::field("Pageinfo", &S::Pageinfo), json::field("Text", &S::Text),
                         json::field("Empty", &S::Empty), json::field("Yes", &S::Yes), json::field("No", &S::No),
                         json::field("Big", &S::Big), json::field("Rows", &S::Rows), json::field("None", &S::None),
                         json::field("Null", &S::Null), json::field("Tags", &S::Tags));
}

// Runs each test in a fresh working folder holding a "pages" folder.
class PageRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any load, since a template that uses x-pathseg does not parse until the
    // modifier is registered. Repeating it for each test does no harm.
    RegisterTemplateModifiers();
    previous_ = fs::current_path();
    folder_ = test::MakeTempFolder("page_render_");
    // Stops here on failure, because with an empty path the next lines would work on "pages" in
    // the original folder.
    ASSERT_FALSE(folder_.empty());
    fs::create_directory(folder_ / "pages");
    fs::current_path(folder_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the process does not stay in a working folder
    // that is gone.
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  void write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // load reads it. Binary mode keeps line breaks as given.
    std::ofstream(folder_ / "pages" / name, std::ios::binary) << content;
  }
  // Loads the login page's set from the given files and renders it over `data`.
  template <class T>
  std::string render(const std::string& base, const std::string& page, const T& data) {
    write("base.tmpl", base);
    write("login.tmpl", page);
    Result<PageTemplates> set = LoadPageTemplates(Page::Login);
    EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.message());
    // The expectation above does not end the function, so a failed load is checked again before
    // the set is used, and gives an empty text.
    return set.ok() ? RenderBase(*set, data) : "";
  }

  fs::path previous_;
  fs::path folder_;
};

TEST_F(PageRenderTest, SchemeCoversEveryKindOfMember) {
  Sample s;
  s.Pageinfo = InitialPageInfo(Page::Login);
  s.Pageinfo.Authenticated = true;
  s.Pageinfo.RoleID = 7;
  s.Text = "hello";
  // Too large for 32 bits, so it would come out wrong if the walk formatted it as an int.
  s.Big = 1234567890123;
  s.Rows = {{"a", 1}, {"b", 2}};
  s.Tags = {"x", "y"};
  std::string base =
      "{{#Pageinfo}}[{{PageTitle}}|{{PageID}}|{{RoleID}}{{#Authenticated}}|in{{/Authenticated}}"
      "{{#NotAuthenticated}}|out{{/NotAuthenticated}}{{#HasStatusMessage}}|status{{/HasStatusMessage}}"
      "{{#NoErrorMessage}}|noerror{{/NoErrorMessage}}]{{/Pageinfo}}<{{>PAGE}}>";
  // With the data above the first part gives "hello+eYn": the text, "+" from HasText, "e" from
  // NoEmpty, "Y" from Yes and "n" from NotNo. The page sees these values only because the walk
  // fills the included dictionary as well as the one of base.
  std::string page =
      "{{Text}}{{#HasText}}+{{/HasText}}{{#NoText}}-{{/NoText}}{{#HasEmpty}}E{{/HasEmpty}}{{#NoEmpty}}e{{/NoEmpty}}"
      "{{#Yes}}Y{{/Yes}}{{#NotYes}}y{{/NotYes}}{{#No}}N{{/No}}{{#NotNo}}n{{/NotNo}} {{Big}} "
      "{{#Rows}}({{Name}}:{{Count}}:{{Text}}){{/Rows}}{{#HasRows}}rows{{/HasRows}}"
      "{{#None}}!{{/None}}{{#NoNone}}none{{/NoNone}}{{#Null}}!{{/Null}}{{#NoNull}}null{{/NoNull}}"
      " {{#Tags}}{{Tags}},{{/Tags}}";
  // A section looks up what it lacks in the sections around it ({{Text}} inside Rows).
  EXPECT_EQ(render(base, page, s),
            "[Login|login|7|in|noerror]<hello+eYn 1234567890123 (a:1:hello)(b:2:hello)rowsnonenull x,y,>");

  // The second pass turns the outcomes round: "out" replaces "in", the status section appears,
  // `Text` and `Rows` become empty, and the optional list now holds one element, whose name "c"
  // ends the output.
  s.Pageinfo.Authenticated = false;
  s.Pageinfo.StatusMessage = "saved";
  s.Text.clear();
  s.Rows.clear();
  s.Null = std::vector<Item>{{"c", 3}};
  EXPECT_EQ(render(base, "{{#NoText}}-{{/NoText}}{{#NoRows}}norows{{/NoRows}}{{#Null}}{{Name}}{{/Null}}", s),
            "[Login|login|7|out|status|noerror]<-norowsc>");
}

TEST_F(PageRenderTest, ValuesAreEscapedForWhereTheyLand) {
  Sample s;
  s.Text = "<img src=x onerror=alert(1)>";
  // Holds characters that could end a path segment, a query or an attribute. The slash becomes
  // %2F, so the value stays one segment; the dots are unreserved and stay; "é" is two bytes in
  // UTF-8 and becomes %C3%A9.
  s.Tags = {"a b/../?x=1&y'\"<é"};
  std::string out = render("{{>PAGE}}",
                           "<p>{{Text}}</p><input value=\"{{Text}}\">"
                           "<script>var t = '{{Text}}';</script>"
                           "{{#Tags}}<a href=\"/useradmin/{{Tags:x-pathseg}}/reset\">r</a>{{/Tags}}",
                           s);
  // One value, escaped differently by place: "<" is &lt; in text and in the attribute but \x3c in
  // the script string, where "=" is also written as \x3d.
  EXPECT_EQ(out,
            "<p>&lt;img src=x onerror=alert(1)&gt;</p><input value=\"&lt;img src=x onerror=alert(1)&gt;\">"
            "<script>var t = '\\x3cimg src\\x3dx onerror\\x3dalert(1)\\x3e';</script>"
            "<a href=\"/useradmin/a%20b%2F..%2F%3Fx%3D1%26y%27%22%3C%C3%A9/reset\">r</a>");
}

TEST_F(PageRenderTest, MissingOrBrokenFilesAreErrorsNamingTheFile) {
  struct Case {
    const char* what;
    // No value means that the file is not written at all, unlike an empty file.
    std::optional<std::string> base;
    std::optional<std::string> page;
    std::string wanted;  // a part of the error text
  };
  // The base file is loaded first, so a case about the page needs a base that parses. The wanted
  // reason follows the path directly because the engine's own "ERROR: " and "Template: " prefixes
  // are cut off.
  const std::vector<Case> cases = {
      {"no base", std::nullopt, "ok", "open pages/base.tmpl: No such file or directory"},
      {"no page", "ok", std::nullopt, "open pages/login.tmpl: No such file or directory"},
      {"unclosed section in base", "{{#A}}x", "ok", "parse pages/base.tmpl: File ended before all sections"},
      {"unknown modifier in page", "ok", "{{X:nosuch}}", "parse pages/login.tmpl: Unknown modifier"},
      {"stray section end in page", "ok", "{{/A}}", "parse pages/login.tmpl"},
  };
  for (const Case& c : cases) {
    // Files of the case before would otherwise remain, and "no page" would find an old login.tmpl.
    fs::remove(folder_ / "pages" / "base.tmpl");
    fs::remove(folder_ / "pages" / "login.tmpl");
    if (c.base) write("base.tmpl", *c.base);
    if (c.page) write("login.tmpl", *c.page);
    Result<PageTemplates> set = LoadPageTemplates(Page::Login);
    ASSERT_FALSE(set.ok()) << c.what;
    EXPECT_NE(set.message().find(c.wanted), std::string::npos) << c.what << ": " << set.message();
  }
  // A folder where the file should be cannot be read either.
  fs::remove(folder_ / "pages" / "login.tmpl");
  fs::create_directory(folder_ / "pages" / "login.tmpl");
  write("base.tmpl", "ok");
  Result<PageTemplates> set = LoadPageTemplates(Page::Login);
  ASSERT_FALSE(set.ok());
  // Only the path is checked, because a folder may fail at opening or at reading, depending on the
  // platform; both messages name it.
  EXPECT_NE(set.message().find("pages/login.tmpl"), std::string::npos) << set.message();
}

TEST_F(PageRenderTest, RenderErrorKeepsWhatWasRendered) {
  write("base.tmpl", "<head>{{>PAGE}}<tail>");
  write("login.tmpl", "part");
  Result<PageTemplates> set = LoadPageTemplates(Page::Login);
  ASSERT_TRUE(set.ok()) << set.message();
  pageInfo info;
  EXPECT_EQ(RenderBase(*set, info), "<head>part<tail>");
  // The page's part can no longer be found: the rest of base still comes out.
  set->pageKey = "pages/gone.tmpl";
  // The frozen cache does not hold the new key, so the include adds nothing. The renderer ignores
  // the engine's verdict and returns the text gathered on both sides of it.
  EXPECT_EQ(RenderBase(*set, info), "<head><tail>");
  // A default-constructed set has no cache, and rendering returns before using it.
  EXPECT_EQ(RenderBase(PageTemplates(), info), "");
}

TEST_F(PageRenderTest, EachLoadReadsTheFilesAfresh) {
  pageInfo info = InitialPageInfo(Page::Login);
  EXPECT_EQ(render("{{PageTitle}}:{{>PAGE}}", "one", info), "Login:one");
  // Overwrites the same two files; a cache kept from the first load would still give "Login:one".
  EXPECT_EQ(render("<b>{{PageTitle}}</b>:{{>PAGE}}", "two", info), "<b>Login</b>:two");
}

TEST_F(PageRenderTest, ConcurrentRequestsEachRenderTheirOwnData) {
  // Written once before the threads start; from then on the files are only read.
  write("base.tmpl", "{{#Pageinfo}}<h1>{{Username}}</h1>{{/Pageinfo}}{{>PAGE}}");
  write("login.tmpl", "{{#Rows}}<a href=\"/u/{{Name:x-pathseg}}\">{{Count}}</a>{{/Rows}}");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // Takes `t` by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 100; ++i) {
        Sample s;
        s.Pageinfo.Username = "user " + std::to_string(t);
        s.Rows = {{"a/" + std::to_string(i), t}};
        Result<PageTemplates> set = LoadPageTemplates(Page::Login);
        // For t = 3 and i = 5 the name "a/5" gives <h1>user 3</h1><a href="/u/a%2F5">3</a>, so
        // data from another thread or round would show.
        std::string wanted = "<h1>user " + std::to_string(t) + "</h1><a href=\"/u/a%2F" + std::to_string(i) + "\">" +
                             std::to_string(t) + "</a>";
        if (!set.ok() || RenderBase(*set, s) != wanted) ++wrong;
      }
    });
  }
  // All threads must end before the counter is read and before the fixture deletes the folder they
  // load from.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Needs no fixture, since titles, sections and paths come from a fixed table and no file is
// opened.
TEST(InitialPageInfoTest, TitleSectionAndFileOfEveryPage) {
  struct Case {
    Page page;
    const char* title;
    const char* id;
    const char* file;
  };
  const Case cases[] = {
      {Page::Home, "Pathvane", "home", "pages/index.tmpl"},
      {Page::Login, "Login", "login", "pages/login.tmpl"},
      {Page::UserList, "User Admin", "useradmin", "pages/list_users.tmpl"},
      {Page::ResetPassword, "Reset Password", "useradmin", "pages/reset_password.tmpl"},
      {Page::AddUser, "Add User", "useradmin", "pages/add_user.tmpl"},
      {Page::AgentList, "Agents", "agents", "pages/list_agents.tmpl"},
      {Page::EditAgent, "Edit Agent", "agentadmin", "pages/edit_agent.tmpl"},
      {Page::AddAgent, "Add Agent", "agentadmin", "pages/add_agent.tmpl"},
      {Page::JobList, "Jobs", "jobs", "pages/list_jobs.tmpl"},
      {Page::NewJob, "New Job", "jobs", "pages/new_job.tmpl"},
  };
  for (const Case& c : cases) {
    pageInfo info = InitialPageInfo(c.page);
    EXPECT_EQ(info.PageTitle, c.title);
    EXPECT_EQ(info.PageID, c.id);
    EXPECT_FALSE(info.Authenticated);
    EXPECT_EQ(info.Username, "");
    EXPECT_EQ(info.RoleID, 0);
    // The joined text is empty only when both messages are.
    EXPECT_EQ(info.StatusMessage + info.ErrorMessage, "");
    EXPECT_EQ(PageTemplatePath(c.page), c.file);
  }
}

}  // namespace
}  // namespace pv::server
