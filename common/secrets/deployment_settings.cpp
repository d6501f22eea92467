// Deployment secrets: environment, then secrets.json, then generated and added to secrets.json.
#include "common/secrets/deployment_settings.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "common/secrets/basicauth.h"
#include "common/platform/config_file.h"
#include "common/base/process_log.h"
#include "common/base/text.h"

namespace pv {
namespace {

using Form = SecretSetting::Form;

// Checks `text` against the setting's form; returns the value as used (hex decoded).
Result<std::string> parseValue(const SecretSetting& s, std::string_view text, const std::string& source) {
  auto bad = [&](const std::string& why) { return Error{s.key + " from " + source + ": " + why}; };
  if (s.form == Form::kPassword) {
    if (text.empty()) return bad("empty password");
    return std::string(text);
  }
  if (text.size() != 2 * s.length) {
    return bad("want " + std::to_string(2 * s.length) + " hex digits, got " + std::to_string(text.size()) + " characters");
  }
  std::string raw(s.length, '\0');
  for (size_t i = 0; i < s.length; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad("not hex (character " + std::to_string(hi < 0 ? 2 * i : 2 * i + 1) + ")");
    raw[i] = static_cast<char>(hi << 4 | lo);
  }
  return raw;
}

// The person a password setting belongs to, from its variable: PATHVANE_ADMIN_PASSWORD -> admin.
std::string ownerOf(const SecretSetting& s) {
  std::string_view v = s.envVar;
  if (v.starts_with("PATHVANE_")) v.remove_prefix(9);
  if (v.ends_with("_PASSWORD")) v.remove_suffix(9);
  return AsciiLower(v);
}

// A new value in file form (hex text or password).
Result<std::string> generate(const SecretSetting& s) {
  if (s.form == Form::kPassword) return GenerateSecureToken(s.length);
  std::string raw(s.length, '\0');
  if (s.length > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(s.length)) != 1) {
    return Error{"Unable to generate " + s.key + ": the secure random source failed"};
  }
  std::string hex = HexEncode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return hex;
}

// secrets.json as a JSON object; a missing file is an empty object.
Result<rapidjson::Document> readSecrets(const std::filesystem::path& file) {
  rapidjson::Document doc;
  doc.SetObject();
  auto text = ReadWholeFile(file);
  if (!text.ok()) {
    if (text.error().kind == ErrorKind::kMissing) return doc;
    return text.error();
  }
  doc.Parse<rapidjson::kParseIterativeFlag>(text->c_str(), text->size());
  OPENSSL_cleanse(text->data(), text->size());
  if (doc.HasParseError()) {
    return Error{file.string() + ": not valid JSON at byte " + std::to_string(doc.GetErrorOffset()) + ": " +
                 rapidjson::GetParseError_En(doc.GetParseError())};
  }
  if (!doc.IsObject()) return Error{file.string() + ": not a JSON object"};
  return doc;
}

}  // namespace

Result<std::map<std::string, std::string>> LoadDeploymentSettings(const std::filesystem::path& folder,
                                                                  const std::vector<SecretSetting>& wanted) {
  const std::filesystem::path file = folder / kSecretsFileName;
  std::map<std::string, std::string> values;
  std::optional<rapidjson::Document> doc;  // read on first need
  std::vector<std::string> notes;          // log lines, written only once the file is saved
  bool generated = false;
  for (const SecretSetting& s : wanted) {
    if (const char* env = std::getenv(s.envVar.c_str()); env != nullptr && *env != '\0') {
      auto v = parseValue(s, env, "environment variable " + s.envVar);
      if (!v.ok()) return v.error();
      values[s.key] = std::move(*v);
      continue;
    }
    if (!doc) {
      auto read = readSecrets(file);
      if (!read.ok()) return read.error();
      doc = std::move(*read);
    }
    auto it = doc->FindMember(s.key.c_str());
    if (it == doc->MemberEnd()) {
      auto fresh = generate(s);
      if (!fresh.ok()) return fresh.error();
      doc->AddMember(rapidjson::Value(s.key.c_str(), doc->GetAllocator()),
                     rapidjson::Value(fresh->c_str(), static_cast<rapidjson::SizeType>(fresh->size()), doc->GetAllocator()),
                     doc->GetAllocator());
      it = doc->FindMember(s.key.c_str());
      generated = true;
      notes.push_back(s.form == Form::kPassword ? "Initial password of " + ownerOf(s) + " written to " + file.string()
                                                : "Generated " + s.key + " written to " + file.string());
    }
    if (!it->value.IsString()) return Error{s.key + " from " + file.string() + ": not a text"};
    auto v = parseValue(s, std::string_view(it->value.GetString(), it->value.GetStringLength()), file.string());
    if (!v.ok()) return v.error();
    values[s.key] = std::move(*v);
  }
  if (generated) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buf);
    writer.SetIndent(' ', 4);
    doc->Accept(writer);
    std::string text(buf.GetString(), buf.GetSize());
    text += '\n';
    Status s = WriteFileAtomic(file, text, 0600);
    OPENSSL_cleanse(text.data(), text.size());
    if (!s.ok()) return Error{"Unable to save " + file.string() + ":" + s.message()};
    for (const std::string& line : notes) Log(line);
  }
  return values;
}

}  // namespace pv
