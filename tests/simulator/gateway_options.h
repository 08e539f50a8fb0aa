// The gateway simulator's settings the in-process simulator tests start
// from: any free port, two accounts, quiet, a small pool. Each test changes
// what it needs on its own copy.
#pragma once

#include "simulator/gateway_sim.h"
#include "support/fixtures.h"

namespace kt {

inline kestrix::simulator::GatewayOptions gateway_options() {
  kestrix::simulator::GatewayOptions o;
  o.listen_port = 0;
  o.accounts = {{"901234", "s3cret", "10658888"}, {"902222", "other", "1065999"}};
  o.timeout = 5;
  o.quiet = true;
  o.pool_threads = 2;
  o.event_loops = test_event_loops(o.event_loops);
  return o;
}

}  // namespace kt
