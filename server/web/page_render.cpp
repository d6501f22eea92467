// Page rendering with ctemplate: loading a page's template set, the record walk into template
// dictionaries, the path-segment modifier and the capture of the engine's diagnostics.
#include "server/web/page_render.h"

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <streambuf>

namespace pv::server {
namespace {

using json::detail::Kind;
using json::detail::TypeInfo;

constexpr const char* kBasePath = "pages/base.tmpl";
constexpr const char* kAutoEscape = "{{%AUTOESCAPE context=\"HTML\"}}";
// Blank lines go, everything else stays as written (inline scripts keep their line breaks).
constexpr ctemplate::Strip kStrip = ctemplate::STRIP_BLANK_LINES;

struct PageEntry {
  const char* title;
  const char* id;
  const char* file;
};

PageEntry entryOf(Page page) {
  switch (page) {
    case Page::Home: return {"Pathvane", "home", "pages/index.tmpl"};
    case Page::Login: return {"Login", "login", "pages/login.tmpl"};
    case Page::UserList: return {"User Admin", "useradmin", "pages/list_users.tmpl"};
    case Page::ResetPassword: return {"Reset Password", "useradmin", "pages/reset_password.tmpl"};
    case Page::AddUser: return {"Add User", "useradmin", "pages/add_user.tmpl"};
    case Page::AgentList: return {"Agents", "agents", "pages/list_agents.tmpl"};
    case Page::EditAgent: return {"Edit Agent", "agentadmin", "pages/edit_agent.tmpl"};
    case Page::AddAgent: return {"Add Agent", "agentadmin", "pages/add_agent.tmpl"};
    case Page::JobList: return {"Jobs", "jobs", "pages/list_jobs.tmpl"};
    case Page::NewJob: return {"New Job", "jobs", "pages/new_job.tmpl"};
    case Page::Grid: return {"Grid", "grid", "pages/grid.tmpl"};
    case Page::History: return {"History", "grid", "pages/history.tmpl"};
    case Page::Schedules: return {"Schedules", "schedules", "pages/schedules.tmpl"};
    case Page::NotFound: return {"Page not found", "notfound", "pages/not_found.tmpl"};
    case Page::Alerts: return {"Alerts", "alerts", "pages/alerts.tmpl"};
    case Page::AlertSettings: return {"Alert Settings", "alerts", "pages/alert_settings.tmpl"};
  }
  return {"Pathvane", "home", "pages/index.tmpl"};
}

// ctemplate reports parse and render problems on std::cerr. While a thread has a capture set,
// what it writes there goes into that text; other writes pass through unchanged.
thread_local std::string* tCapture = nullptr;

class DiagnosticsBuffer : public std::streambuf {
 public:
  explicit DiagnosticsBuffer(std::streambuf* next) : next_(next) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (tCapture) {
      tCapture->append(s, static_cast<size_t>(n));
      return n;
    }
    return next_ ? next_->sputn(s, n) : n;
  }
  int overflow(int c) override {
    if (c == traits_type::eof()) return 0;
    char ch = static_cast<char>(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override { return tCapture || !next_ ? 0 : next_->pubsync(); }

 private:
  std::streambuf* next_;
};

class CaptureDiagnostics {
 public:
  explicit CaptureDiagnostics(std::string* into) : previous_(tCapture) { tCapture = into; }
  ~CaptureDiagnostics() { tCapture = previous_; }
  CaptureDiagnostics(const CaptureDiagnostics&) = delete;
  CaptureDiagnostics& operator=(const CaptureDiagnostics&) = delete;

 private:
  std::string* previous_;
};

// "ERROR: Template : ERROR: File ended before ...\n" -> "File ended before ..."; lines joined by "; ".
std::string cleanDiagnostics(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    for (bool cut = true; cut;) {
      cut = false;
      for (std::string_view prefix : {"ERROR: ", "WARNING: ", "Template : ", "Template: "}) {
        if (line.substr(0, prefix.size()) == prefix) {
          line.remove_prefix(prefix.size());
          cut = true;
        }
      }
    }
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

Result<std::string> readWholeFile(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return Error{std::string("open ") + path + ": " + std::strerror(errno)};
  std::string content;
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
  bool failed = std::ferror(f);
  int error = errno;
  std::fclose(f);
  if (failed) return Error{std::string("read ") + path + ": " + std::strerror(error)};
  return content;
}

Status addTemplate(ctemplate::TemplateCache& cache, const char* path, const std::string& key) {
  Result<std::string> content = readWholeFile(path);
  if (!content.ok()) return content.error();
  std::string diagnostics;
  bool parsed;
  {
    CaptureDiagnostics capture(&diagnostics);
    parsed = cache.StringToTemplateCache(key, kAutoEscape + *content, kStrip);
  }
  if (parsed) return Status::Ok();
  std::string reason = cleanDiagnostics(diagnostics);
  return Error{std::string("parse ") + path + ": " + (reason.empty() ? "template does not parse" : reason)};
}

// Fills a dictionary from records. Generated section names ("HasX", "NotX") live in `names` for
// as long as the dictionary does, so that the engine never holds a pointer into a temporary.
class DictionaryFiller {
 public:
  void record(ctemplate::TemplateDictionary* d, const TypeInfo* type, const void* value) {
    for (const auto& f : type->fields) {
      // The walk only reads; the member accessor takes a mutable address.
      member(d, f.key, f.type, f.member(const_cast<void*>(value)));
    }
  }

 private:
  const std::string& name(const char* prefix, const std::string& key) {
    return names_.emplace_back(prefix + key);
  }

  void member(ctemplate::TemplateDictionary* d, const std::string& key, const TypeInfo* type, const void* m) {
    switch (type->kind) {
      case Kind::kString: {
        const auto& s = *static_cast<const std::string*>(m);
        d->SetValue(key, s);
        d->ShowSection(name(s.empty() ? "No" : "Has", key));
        break;
      }
      case Kind::kBool:
        d->ShowSection(*static_cast<const bool*>(m) ? key : name("Not", key));
        break;
      case Kind::kInt:
        d->SetIntValue(key, *static_cast<const int*>(m));
        break;
      case Kind::kInt64:
        d->SetFormattedValue(key, "%" PRId64, *static_cast<const std::int64_t*>(m));
        break;
      case Kind::kDouble:
        d->SetFormattedValue(key, "%g", *static_cast<const double*>(m));
        break;
      case Kind::kRecord:
        record(d->AddSectionDictionary(key), type, m);
        break;
      case Kind::kList: {
        size_t n = type->isNull(m) ? 0 : type->size(m);
        for (size_t i = 0; i < n; ++i) {
          ctemplate::TemplateDictionary* element = d->AddSectionDictionary(key);
          if (type->element->kind == Kind::kRecord) {
            record(element, type->element, type->at(m, i));
          } else {
            member(element, key, type->element, type->at(m, i));
          }
        }
        d->ShowSection(name(n ? "Has" : "No", key));
        break;
      }
    }
  }

  std::deque<std::string> names_;
};

// Percent-encodes every byte but the unreserved characters of a URL.
class PathSegmentModifier : public ctemplate::TemplateModifier {
 public:
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
              const std::string&) const override {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < inlen; ++i) {
      unsigned char c = static_cast<unsigned char>(in[i]);
      bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
      if (unreserved) {
        out->Emit(static_cast<char>(c));
      } else {
        char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        out->Emit(escaped, 3);
      }
    }
  }
};

}  // namespace

pageInfo InitialPageInfo(Page page) {
  PageEntry e = entryOf(page);
  pageInfo info;
  info.PageTitle = e.title;
  info.PageID = e.id;
  return info;
}

std::string PageTemplatePath(Page page) { return entryOf(page).file; }

PageTemplates::PageTemplates() = default;
PageTemplates::PageTemplates(PageTemplates&&) noexcept = default;
PageTemplates& PageTemplates::operator=(PageTemplates&&) noexcept = default;
PageTemplates::~PageTemplates() = default;

Result<PageTemplates> LoadPageTemplates(Page page) {
  PageTemplates set;
  set.cache = std::make_unique<ctemplate::TemplateCache>();
  set.pageKey = entryOf(page).file;
  if (Status s = addTemplate(*set.cache, kBasePath, "base"); !s.ok()) return s.error();
  if (Status s = addTemplate(*set.cache, entryOf(page).file, set.pageKey); !s.ok()) return s.error();
  // A frozen cache never goes to the disk again, not even for an include it does not hold.
  set.cache->Freeze();
  return set;
}

namespace detail {

std::string renderBase(const PageTemplates& set, const TypeInfo* type, const void* data) {
  std::string out;
  if (!set.cache) return out;
  DictionaryFiller filler;
  ctemplate::TemplateDictionary dict("base");
  filler.record(&dict, type, data);
  // An included template sees only its own dictionary, so the page's part gets the same data.
  ctemplate::TemplateDictionary* part = dict.AddIncludeDictionary("PAGE");
  part->SetFilename(set.pageKey);
  filler.record(part, type, data);
  std::string ignored;
  CaptureDiagnostics capture(&ignored);
  // Never reads a file: both templates are in the set already.
  set.cache->ExpandNoLoad("base", kStrip, &dict, nullptr, &out);
  return out;
}

}  // namespace detail

void RegisterTemplateModifiers() {
  static std::once_flag once;
  std::call_once(once, [] {
    static PathSegmentModifier pathSegment;
    ctemplate::AddXssSafeModifier("x-pathseg", &pathSegment);
    // Never destroyed: the stream flushes through it while the process ends.
    std::cerr.rdbuf(new DiagnosticsBuffer(std::cerr.rdbuf()));
  });
}

}  // namespace pv::server
