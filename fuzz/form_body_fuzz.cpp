// The form body reader (URL-encoded pairs) over any text.
#include "fuzz/fuzz.h"
#include "server/web/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string> form;
  pv::server::ParseUrlEncoded(pv::fuzz::Text(data, size), form);
  for (const auto& [k, v] : form) pv::fuzz::Require(k.size() <= size && v.size() <= size, "decoding never grows text");
  return 0;
}
