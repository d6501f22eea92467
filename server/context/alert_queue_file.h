// The file form of the alerts awaiting delivery ("alerts-queue.json" beside config.json), so
// that a restart loses none of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "server/context/alert_book.h"

namespace pv::server {

// The deliveries in their file form (indented JSON, times in RFC 3339).
std::string EncodeAlertQueue(const std::vector<Delivery>& deliveries);

// The deliveries of a file, none in flight. Errors (kInvalid): not valid JSON; an element
// whose kind, target or times are missing or not what a delivery holds.
Result<std::vector<Delivery>> DecodeAlertQueue(std::string_view text);

}  // namespace pv::server
