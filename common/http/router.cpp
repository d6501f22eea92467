// Request routing in the manner of gorilla/mux with strict slash on: routes tried in order,
// clean-path and trailing-slash redirects, 405 for a path matched only by other methods.
#include "common/http/router.h"

#include <string_view>
#include <utility>

#include "common/http/request_logger.h"

namespace pv {
namespace {

// Splits "/a/b/" into {"a", "b"}; empty pieces are kept ("/a//b" -> {"a", "", "b"}).
std::vector<std::string> splitSegments(std::string_view path, bool* trailingSlash) {
  *trailingSlash = path.size() > 1 && path.back() == '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The lexical clean form of a path, as Go's path.Clean with the trailing "/" kept.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t slash = p.find('/', i);
    std::string_view seg = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');
  return out;
}

// A 301 to `loc`. No note body: clients follow the Location alone.
void redirect(http::ResponseWriter& w, const std::string& loc) {
  w.header().set("Location", loc);
  w.writeHeader(301);
}

void appendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string RedirectLocation(std::string_view path, const http::Request& r) {
  // Escaping ":" as well keeps a relative "a:b/" from reading as a scheme, and "\" from being
  // taken as "/" by browsers.
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) out.push_back(static_cast<char>(c));
    else appendEscaped(out, c);
  }
  if (!r.rawQuery.empty()) {
    out.push_back('?');
    for (unsigned char c : r.rawQuery) {
      if (c > 0x20 && c < 0x7f && c != '"' && c != '#') out.push_back(static_cast<char>(c));
      else appendEscaped(out, c);
    }
  }
  return out;
}

void Router::Handle(std::string name, std::string method, std::string pattern, http::Handler h) {
  Entry e;
  e.name = std::move(name);
  e.method = std::move(method);
  e.segments = splitSegments(pattern, &e.trailingSlash);
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
}

void Router::HandlePrefix(std::string prefix, http::Handler h) {
  Entry e;
  e.prefix = std::move(prefix);
  e.isPrefix = true;
  e.handler = std::move(h);
  entries_.push_back(std::move(e));
}

void Router::Serve(http::ResponseWriter& w, http::Request& r) const {
  std::string clean = cleanPath(r.path);
  if (clean != r.path) {
    redirect(w, RedirectLocation(clean, r));
    return;
  }
  bool pathSlash = false;
  std::vector<std::string> segs = splitSegments(r.path, &pathSlash);
  bool methodMismatch = false;
  for (const Entry& e : entries_) {
    if (e.isPrefix) {
      if (r.path.starts_with(e.prefix)) {
        e.handler(w, r);
        return;
      }
      continue;
    }
    if (e.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> vars;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      const std::string& p = e.segments[i];
      if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) match = false;
        else vars[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        match = false;
      }
    }
    if (!match) continue;
    if (e.method != r.method) {
      methodMismatch = true;
      continue;
    }
    if (e.trailingSlash != pathSlash) {
      std::string target = r.path;
      if (pathSlash) target.pop_back();
      else target.push_back('/');
      redirect(w, RedirectLocation(target, r));
      return;
    }
    for (auto& [k, v] : vars) r.vars[k] = std::move(v);
    e.handler(w, r);
    return;
  }
  if (methodMismatch) {
    w.writeHeader(405);
    return;
  }
  http::Error(w, "404 page not found", 404);
}

http::Handler Router::AsHandler() const {
  std::shared_ptr<const Router> self = weak_from_this().lock();
  if (self) return [self](http::ResponseWriter& w, http::Request& r) { self->Serve(w, r); };
  return [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
}

std::shared_ptr<Router> BuildRouter(const Routes& routes, const RouteWrapper& wrap) {
  auto router = std::make_shared<Router>();
  for (const Route& row : routes) {
    http::Handler h = Logger(row.HandlerFunc, row.Name);
    if (wrap) h = wrap(row, std::move(h));
    router->Handle(row.Name, row.Method, row.Pattern, std::move(h));
  }
  return router;
}

}  // namespace pv
