// How many cores this process may run on, and how many of them the rest of the machine leaves
// idle: the one rule by which every part that starts threads of its own (or tells a decoder or a
// child how many to start) sizes them. Header only, so that the FFmpeg module, which links no
// other part of the program, uses the same rule.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace marlow::core {

// The cores this process may run on (its affinity mask: a container or `taskset` may give it
// fewer than the machine has), at least one.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int counted = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  const unsigned cores = counted > 0 ? static_cast<unsigned>(counted) : std::thread::hardware_concurrency();
  return std::max(1u, cores);
}

// Of `cores`, those the rest of the machine leaves idle at a one-minute load average of `load`
// (rounded): at least one, at most all. A load the kernel cannot have given (negative, not a
// number) counts as an idle machine.
inline unsigned free_cores(unsigned cores, double load) {
  const unsigned all = std::clamp(cores, 1u, 1024u);
  if (!std::isfinite(load) || load < 0) load = 0;
  const double busy = std::min(std::round(load), static_cast<double>(all));
  return std::clamp(all - static_cast<unsigned>(busy), 1u, all);
}

// The same for this process, now.
inline unsigned free_cores() {
  double load = 0;
  if (::getloadavg(&load, 1) != 1) load = 0;
  return free_cores(usable_cores(), load);
}

}  // namespace marlow::core
