// The sound ledger: one process-wide tally of the traffic the sound calls move (calls, bytes
// sent and received, files and bytes fetched), for the session and for the latest sound pass,
// and the traffic report and refusal answer the sound commands share. Guarded by one mutex,
// held only to copy or add counters. Every object of a report is written with its keys in
// ascending byte order.
//
// Calling order of every sound command: take session_total() at the start, do the work (each
// request records its own tally), and answer report(since(start)).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlow::studio {

struct Moved {
  std::uint64_t calls = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t fetched_files = 0;
  std::uint64_t fetched_bytes = 0;

  // The counters of `later` less those of `earlier`, each never below zero.
  static Moved since(const Moved& earlier, const Moved& later);
  core::Json to_json() const;
  bool operator==(const Moved&) const = default;
};

// The session totals since the program started.
Moved session_total();
// Adds the tally to the session and, while one is open, to the pass.
void record(const Moved& tally);

// The traffic since `start` (taken from session_total()), each counter never below zero.
Moved since(const Moved& start);

// Starts a pass: its name, and its tally from zero. A pass never ends by itself: its name and
// tally stay, and every later request adds to it, until the next pass begins.
void pass_begin(std::string name);

// The traffic report of one call: what was counted and what never is.
core::Json report(const Moved& this_call);

struct Refusal {
  std::string code;
  std::string message;

  // {"bytes": report(this_call), "message", "ok": false, "reason"}
  core::Json json(const Moved& this_call) const;
};

}  // namespace marlow::studio
