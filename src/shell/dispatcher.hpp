// The one door from the pages into the program's commands. Maps a command name to its entry
// in the command table, runs the entry on the main thread or as a task (plain or on the
// blocking pool) and answers the calling page exactly once: before the entry returns, or later
// from another thread when the entry handed its reply on (a deferred answer, command_args.hpp). Keeps no state of its
// own: no registry of calls, no queue, no handles of the tasks it starts. The permission check runs before it (bridge);
// how an entry takes its arguments is in command_args.hpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/refusal.hpp"
#include "core/runtime.hpp"
#include "platform/webshell.hpp"

namespace marlow::dispatcher {

// Where an entry runs: inside the dispatch call on the main thread, as a task on the
// asynchronous runtime, as a task whose body works on the blocking pool, or (a command that
// fetches what the page names) on the runtime's fetch lanes, queued behind the running ones, the
// calling window holding at most Runtime::FETCH_SHARE of them.
enum class Mode { Main, Task, Blocking, Fetch };
std::string_view mode_word(Mode mode);

// The answer channel of one call. Answered once; later answers are dropped. A reply that is
// destroyed unanswered fails the call, so a page never waits forever on a lost answer.
class Reply {
 public:
  using Send = std::function<void(platform::PageAnswer)>;
  Reply() = default;
  Reply(std::string command, Send send);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok(core::Json value);
  // The rejection's shape is the command's own (core/refusal.hpp): its sentence, or its owner's
  // refusal record; nothing else reaches the page.
  void fail(core::Rejection reason);
  bool answered() const { return !send_; }

 private:
  void send(platform::PageAnswer answer);
  std::string command_;
  Send send_;
};

struct Call {
  std::string name;
  core::Json args = core::Json::object();  // camelCase keys
  core::Caller caller;
  Reply reply;
};

// What an entry may take from the call besides its arguments.
struct Env {
  platform::Webshell* shell = nullptr;
};

using Handler = std::function<void(Call& call, const Env& env)>;

// What one argument key takes, as a tool or a test that speaks to every command alike needs to
// know it: the reader's shape (of a list: of its items), and whether the key may be left out.
enum class Shape { Text, Flag, Unsigned, Signed, Number, Any, List, Record };
struct Key {
  std::string_view key;
  Shape shape = Shape::Any;
  Shape item = Shape::Any;  // a list's items
  bool optional = false;
};

// A handler with the argument keys it reads, in the order it reads them (see command_args.hpp).
struct Bound {
  Handler handler;
  std::vector<Key> keys;
};

// What a call may carry (the JSON text of its arguments) unless its command's row says more.
inline constexpr std::size_t DEFAULT_CALL_BYTES = 1u << 20;

struct Entry {
  Entry(std::string_view name, std::string_view owner, Mode mode, bool editor, Bound bound)
      : name(name),
        owner(owner),
        mode(mode),
        editor(editor),
        handler(std::move(bound.handler)),
        keys(std::move(bound.keys)) {}
  Entry(std::string_view name, std::string_view owner, Mode mode, bool editor, std::size_t call_bytes, Bound bound)
      : name(name),
        owner(owner),
        mode(mode),
        editor(editor),
        handler(std::move(bound.handler)),
        keys(std::move(bound.keys)),
        call_bytes(call_bytes) {}

  std::string_view name;
  std::string_view owner;  // the module that owns the command's behaviour
  Mode mode = Mode::Main;
  bool editor = false;                          // granted to the editor page on the stamped origins
  Handler handler;                              // never empty: a row is built only from a bound owner
  std::vector<Key> keys;                        // the argument keys the handler reads
  std::size_t call_bytes = DEFAULT_CALL_BYTES;  // the largest arguments a call of it may carry
};

// Command names are lower snake case of this many bytes; anything else is never compared.
inline constexpr std::size_t MIN_NAME = 6;
inline constexpr std::size_t MAX_NAME = 28;

class Dispatcher {
 public:
  Dispatcher(std::vector<Entry> entries, platform::Webshell& shell, core::Runtime& runtime);

  // Takes the call when its name is routed: the entry answers it (now, or later from its
  // task) and dispatch returns true. Otherwise returns false and leaves the call untouched.
  bool dispatch(Call& call) const;

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
  Env env_;
  core::Runtime* runtime_;
};

// The two window commands of the dispatcher itself: this build shows neither workspace.
void trimhall_open_window(platform::Webshell& shell);
void studio_open_window(platform::Webshell& shell);

}  // namespace marlow::dispatcher
