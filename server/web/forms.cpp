// Url-encoded form parsing with a body limit.
#include "server/web/forms.h"

#include <cctype>

namespace pv::server {

// Turns a request's body and query into one map of decoded fields. ReadFormOrAnswer calls
// ReadForm, which parses the body and then the query into the same map; a name already present is
// kept, so this order is what lets the body win. Get gives an empty string for a missing name, so
// callers cannot tell it from an empty field.
std::string Form::Get(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

void ParseUrlEncoded(std::string_view text, std::map<std::string, std::string>& into) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an escaped separator stays data: "a=b%26c" gives "b&c".
    // Without "=" the whole pair is the name and the value is empty.
    size_t eq = pair.find('=');
    std::string name = http::PercentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : http::PercentDecode(pair.substr(eq + 1), true);
    into.emplace(std::move(name), std::move(value));
  }
}

Result<Form> ReadForm(http::Request& r) {
  Form form;
  std::string type = r.headers.get("Content-Type");
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view media = std::string_view(type).substr(0, type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (r.method == "POST" && media == "application/x-www-form-urlencoded") {
    auto body = r.readBody(kMaxFormBytes);
    if (!body.ok()) return body.error();
    if (body->tooLarge) return Error{"request body too large", ErrorKind::kDenied};
    ParseUrlEncoded(body->data, form.fields);
  }
  ParseUrlEncoded(r.rawQuery, form.fields);
  return form;
}

bool ReadFormOrAnswer(http::ResponseWriter& w, http::Request& r, Form& out) {
  auto form = ReadForm(r);
  if (!form.ok()) {
    if (form.error().kind == ErrorKind::kDenied) {
      http::Error(w, "request body too large", 413);
    } else {
      http::Error(w, "Bad Request", 400);
    }
    return false;
  }
  out = std::move(*form);
  return true;
}

}  // namespace pv::server
