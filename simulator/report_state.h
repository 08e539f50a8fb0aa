// The status-report state of a message that reached its destination, the
// one state that counts as success (every other state is a failure).
#pragma once

namespace kestrix::tool {

inline constexpr const char* kStatDelivered = "DELIVRD";

}  // namespace kestrix::tool
