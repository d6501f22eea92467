// The roll-ups at start, and the retention pass: old job files and tier files removed, every
// result they held kept in the tiers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/base/flags.h"
#include "common/base/result.h"
#include "server/context/server_context.h"

namespace pv::server {

// The retention options, in days; 0 keeps for ever.
struct RetentionFlags {
  std::int64_t scheduledDays = 30;
  std::int64_t oneOffDays = 0;
  std::int64_t minuteDays = 90;
  std::int64_t hourDays = 730;
  std::int64_t dayDays = 0;
};
inline constexpr std::int64_t kMaxRetentionDays = 36500;

// -keep-scheduled-days, -keep-one-off-days, -keep-1m-days, -keep-1h-days, -keep-1d-days.
void DefineRetentionFlags(FlagSet& flags, RetentionFlags& out);
// The settings of the options; a value outside 0 to kMaxRetentionDays is logged and its default
// used in its place.
RetentionSettings RetentionFromFlags(const RetentionFlags& f);

// How often the job timer runs the retention pass.
inline constexpr std::chrono::hours kRetentionInterval{1};

// Opens the roll-ups in ctx.settings.rollupsFolder. When the folder does not exist yet, every
// final job already stored is added first, into a folder of its own that is renamed into place
// once complete, so that an import cut short starts again from nothing at the next start.
// From then on every final job reaches them as it is stored. Errors: the store's.
Result<RollupOpening> OpenRollups(ServerContext& ctx);

// What one retention pass did.
struct RetentionPass {
  std::size_t jobFiles = 0;    // job files removed
  std::size_t tierFiles = 0;   // tier files removed or rewritten
  std::size_t unremoved = 0;   // job files that could not be removed (logged)
  std::size_t filesRead = 0;   // job files read to judge them (the others by their modification time)
};

// Folds the periods that have ended, removes the final job files older than their retention
// (scheduled runs by ctx.retention.scheduledRaw, one-off jobs by oneOffRaw; zero keeps them),
// then expires the tiers. A job file is removed only while the roll-ups are open: every final
// result was added to them when it was stored (or at their first opening), so its figures stay.
RetentionPass ApplyRetention(ServerContext& ctx);

// ApplyRetention when kRetentionInterval has passed since the last pass (or none ran yet); in
// between, the index's cells whose latest result was erased are repaired from the files.
void ApplyRetentionWhenDue(ServerContext& ctx);

}  // namespace pv::server
