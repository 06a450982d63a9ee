// The sound ledger: one process-wide tally of the traffic the sound calls move (calls, bytes
// sent and received, files and bytes fetched), for the session and for the sound pass that is
// open, and the traffic report and refusal answer the sound commands share. Guarded by one
// mutex; a ledger whose lock was left broken by a failed holder counts nothing and reads zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace marlow::sound {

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

// A sound pass counts its own traffic between open and close.
void open_pass(std::string name);
void close_pass();

// The traffic report of one call: what was counted and what never is.
core::Json report(const Moved& this_call);

struct Refusal {
  std::string code;
  std::string message;

  // {"ok": false, "reason", "message", "bytes": report(this_call)}
  core::Json json(const Moved& this_call) const;
};

}  // namespace marlow::sound
