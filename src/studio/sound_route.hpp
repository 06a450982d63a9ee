// What the program remembers about the sound service's stateless desktop route: one
// process-wide memory (not one per target: it is emptied whenever the target changes), guarded
// by its own mutex, held only for one read or write.
//
// A route found present stays known as present until the memory is emptied or rewritten; a
// route found missing is known as missing for ROUTE_ABSENT_FOR_S after it was found so (a clock
// set back keeps it missing), and unknown from then on, so it is asked for again.
#pragma once

#include <cstdint>
#include <optional>

namespace marlow::studio {

inline constexpr std::int64_t ROUTE_ABSENT_FOR_S = 900;

// Writes (present, now): after every request of the route that the service answered.
void remember_v2(bool present);
// True: present; false: missing, found so within ROUTE_ABSENT_FOR_S; nothing: unknown.
std::optional<bool> v2_known();
// Empties the memory.
void forget_v2();

// The same on a given clock (whole seconds since the epoch), for callers and tests that hold one.
void remember_v2_at(bool present, std::int64_t now_s);
std::optional<bool> v2_known_at(std::int64_t now_s);

}  // namespace marlow::studio
