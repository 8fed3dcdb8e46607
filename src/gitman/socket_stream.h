// Time-outs for libgit2's network connections. Internal to gitman.
#pragma once

#include <chrono>

namespace lorvane::gitman::detail {

// Makes libgit2 use TCP streams that give up on connecting after the
// connect time-out and on a peer that sends or takes nothing for the I/O
// time-out. Called once by EnsureLibgit2.
void RegisterTimedSocketStream();

// Replaces the time-outs (30 s to connect, 300 s of silence by default);
// applies to connections opened afterwards.
void SetNetworkTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds io);

}  // namespace lorvane::gitman::detail
