// The "/info" handler.
#include "common/app_info.h"

#include "common/decode_json_body.h"
#include "common/process_log.h"

namespace pv {

// Moves info into the returned handler, so the same record is logged by name and written as JSON
// on each request.
http::Handler AppInfo(ResultInfo info) {
  return [info = std::move(info)](http::ResponseWriter& w, http::Request&) {
    Log("Info " + info.name);
    WriteJSONRecord(w, info);
  };
}

}  // namespace pv
