// The agent's route table and the router built from it.
#pragma once

#include <memory>

#include "common/http/router.h"

namespace pv::agent {

// The agent's route table, in matching order.
Routes AgentRoutes();

// The router of the table, every row behind the access check and the request log (the
// test-data row behind the check that also admits test-data tickets), followed by the "/rest/"
// route that serves the folder "./swagger/" without either.
std::shared_ptr<Router> NewRouter();

}  // namespace pv::agent
