// Standard base64 (RFC 4648 section 4, "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace pv {

std::string Base64Encode(std::string_view bytes);

// Decodes padded standard base64; line breaks (\r, \n) are skipped. A malformed text gives
// "illegal base64 data at input byte N", N counted from 0 in the input.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace pv
