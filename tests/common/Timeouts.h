#pragma once

// How long tests wait for what should come, in milliseconds. The limits are
// generous on purpose: a loaded machine running many tests at once may be slow,
// and a test only waits the whole time when it is failing anyway.

namespace Timeouts {

// What follows at once on 127.0.0.1: a connection, a message through the test's
// broker, a signal.
constexpr int Prompt = 5000;
// A deferred result through a simulated peer settles.
constexpr int Settle = 8000;
// A round through a simulated peer or another process: an answer, a reconnection.
constexpr int Round = 10000;
// A child process is up: started, listening, subscribed.
constexpr int Ready = 15000;
// The terminal program, started as a process, has started.
constexpr int ProgramStart = 20000;

} // namespace Timeouts
