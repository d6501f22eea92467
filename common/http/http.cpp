// Request and answer helpers shared by the frame, the router and the handlers.
#include "common/http/http.h"

#include <algorithm>
#include <cctype>

#include "common/base/base64.h"
#include "common/base/text.h"

namespace pv::http {
namespace {

}  // namespace

// Holds headers as a list of pairs in order of arrival, decodes query strings and credentials on
// demand, and builds plain answers. Names are compared without regard to case; a lookup returns
// the first match, and a missing header reads as empty text, so `has` is needed to tell the two
// apart. Answers depend on order: headers must be in place before writeHeader, because
// ResponseRecorder copies them at that moment.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  // Removes every field of that name, so repeats made by `add` collapse into one, placed at the
  // end.
  del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Two characters must follow the "%". "%41" gives 4 * 16 + 1 = 65, "A"; a cut-off "%4" or a
    // bad "%zz" is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below must give an index
  // from 0 to 15. A space, 0x20, becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

std::string QueryValue(const Request& r, std::string_view key) { return QueryParam(r, key).value_or(""); }

// The first pair with the name wins. A name without "=" gives empty text, while an absent one
// gives nullopt; QueryValue makes both empty.
std::optional<std::string> QueryParam(const Request& r, std::string_view key) {
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Decoded before the comparison, so an escaped name still matches. Without "=", the whole pair
    // is the name.
    std::string name = PercentDecode(pair.substr(0, eq), true);
    if (name != key) continue;
    return eq == std::string_view::npos ? std::string{} : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

BasicCredentials BasicAuth(const Request& r) {
  std::string auth = r.headers.get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (auth.size() < kPrefix.size() || !EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) return {};
  auto decoded = Base64Decode(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded.ok()) return {};
  // Splits at the first colon, so a password may contain more: "u:a:b" gives "u" and "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return {};
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1), true};
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier would describe a different body.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view trimmed = i == std::string_view::npos ? std::string_view{} : head.substr(i);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<BODY", "<TITLE", "<P", "<!--"}) {
    // The tag must be followed by a space or ">", so "<p>" counts as HTML and "<pre>" does not.
    // The comment opener needs only some further character.
    if (trimmed.size() > tag.size() && EqualFold(trimmed.substr(0, tag.size()), tag) &&
        (tag == "<!--" || trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    // One control character other than tab, line feed, carriage return, form feed or escape marks
    // the data as binary. Empty data falls through to plain text.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ResponseRecorder::writeHeader(int s) {
  // Only the first status counts, and headers changed after it do not reach sentHeaders.
  if (status != 0) return;
  status = s;
  sentHeaders = headers_;
}

bool ResponseRecorder::write(std::string_view data) {
  if (status == 0) writeHeader(200);
  body.append(data);
  return true;
}

}  // namespace pv::http
