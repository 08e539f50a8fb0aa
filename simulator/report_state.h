// The status-report state of a message that reached its destination, the
// one state that counts as success (every other state is a failure).
#pragma once

namespace kestrix::simulator {

inline constexpr const char* kStatDelivered = "DELIVRD";

}  // namespace kestrix::simulator
