// The "/info" handler.
#include "common/http/app_info.h"

#include "common/http/decode_json_body.h"
#include "common/base/process_log.h"

namespace pv {

// The handler owns its record, moved in here, so requests can be answered after the caller's own
// is gone.
http::Handler AppInfo(ResultInfo info) {
  return [info = std::move(info)](http::ResponseWriter& w, http::Request&) {
    Log("Info " + info.name);
    WriteJSONRecord(w, info);
  };
}

}  // namespace pv
