// The "/info" answer both programs give: who they are, as JSON.
#pragma once

#include "common/http/http.h"
#include "common/json/records.h"

namespace pv {

// A handler that logs "Info <name>" and answers 200 with `info` as one line of compact JSON and
// the Content-Type "application/json; charset=UTF-8".
http::Handler AppInfo(ResultInfo info);

}  // namespace pv
