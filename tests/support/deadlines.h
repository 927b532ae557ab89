// Bounds on wall-clock time that tests may use. Each tells two behaviours
// apart by a wide margin on any machine, however small or busy: an end from
// a hang, or a close that does not wait from one that waits out a pause or
// a read that never returns. How soon things happen (a close, the first
// picture) is a benchmark's figure (bench/README.md), never a test's.
#pragma once

namespace test {

// A close, or an end that must not wait for a pause, is over by then.
constexpr long kEndDeadlineMs = 20000;
// The pause such an end must not wait for: three times the deadline, in
// the hundredths of a second of an animation delay.
constexpr int kLongPauseCs = 6000;

}  // namespace test
