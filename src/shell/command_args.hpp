// How a command entry takes its parameters, in one place. A table row names the owner's plain
// typed function and its parameters in order:
//
//   bind<&kv_cache::kv_put>(shell_param, arg<std::string>("namespace"), arg<std::string>("key"))
//
// Keyed parameters come from the argument object by their camelCase key and are read with the
// strict JSON readers; the first one that fails ends the entry with "command {name} missing
// required key {key}" or "invalid args `{key}` for command `{name}`: {reason}". An optional
// parameter whose key is absent or null is absent. Other parameters come from the call itself
// (the shell, the caller), a module object the table hands over (bound) or a fixed value
// (fixed). The function's result becomes the answer: nothing (null), a value,
// or a core::Result whose error (a sentence, or the owner's refusal record) is the rejection
// reason, unchanged; an error of any other type does not compile (core::Rejection).
// A core::Later of any of these is a deferred answer: the entry returns at once, holding no
// worker, and the call is answered when the Later is settled, from the settling thread; a Later
// whose producer is dropped unsettled fails the call.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/later.hpp"
#include "core/refusal.hpp"
#include "core/result.hpp"
#include "shell/dispatcher.hpp"

namespace marlow::dispatcher {

// ---- Shapes an argument can have -------------------------------------------------------

// A record type takes itself from JSON with `static core::Result<T> from_json(const Json&)`.
template <typename T>
concept FromJson = requires(const core::Json& j) {
  { T::from_json(j) } -> std::same_as<core::Result<T>>;
};

template <typename T>
struct Reader;

template <>
struct Reader<std::string> {
  static core::Result<std::string> read(const core::Json& v) { return core::read_string(v); }
};
template <>
struct Reader<bool> {
  static core::Result<bool> read(const core::Json& v) { return core::read_bool(v); }
};
template <>
struct Reader<std::uint64_t> {
  static core::Result<std::uint64_t> read(const core::Json& v) { return core::read_u64(v); }
};
template <>
struct Reader<std::int64_t> {
  static core::Result<std::int64_t> read(const core::Json& v) { return core::read_i64(v); }
};
template <>
struct Reader<double> {
  static core::Result<double> read(const core::Json& v) { return core::read_f64(v); }
};
template <>
struct Reader<std::uint32_t> {
  static core::Result<std::uint32_t> read(const core::Json& v) {
    auto n = core::read_u64(v);
    if (!n) {
      std::string reason = n.error();
      if (auto at = reason.rfind("u64"); at != std::string::npos) reason.replace(at, 3, "u32");
      return core::err(std::move(reason));
    }
    if (*n > std::numeric_limits<std::uint32_t>::max())
      return core::err(fmt::format("invalid value: integer `{}`, expected u32", *n));
    return static_cast<std::uint32_t>(*n);
  }
};
// Any JSON value is taken as a copy; copying recurses once per level, so a value nesting deeper
// than any document of ours is refused before it is copied.
template <>
struct Reader<core::Json> {
  static core::Result<core::Json> read(const core::Json& v) {
    if (core::nests_deeper_than(v, core::MAX_JSON_DEPTH)) return core::err(core::too_deep_message());
    return v;
  }
};
template <typename T>
struct Reader<std::vector<T>> {
  static core::Result<std::vector<T>> read(const core::Json& v) {
    if (!v.is_array()) return core::err(fmt::format("invalid type: {}, expected a sequence", core::describe(v)));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto x = Reader<T>::read(item);
      if (!x) return core::err(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
};
template <FromJson T>
struct Reader<T> {
  static core::Result<T> read(const core::Json& v) { return T::from_json(v); }
};

// ---- Parameters ------------------------------------------------------------------------

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// A parameter taken from the argument object by its key. A path (or a file name, or a list of
// them) the owner hands to the system is refused when it holds a NUL byte: the system would read
// only the name before it, another file than the one named.
template <typename T>
struct Arg {
  const char* key;
  bool path = false;
  using Taken = T;
};
template <typename T>
constexpr Arg<T> arg(const char* key) {
  return Arg<T>{key};
}
template <typename T>
constexpr Arg<T> path_arg(const char* key) {
  return Arg<T>{key, true};
}

inline constexpr const char* NUL_IN_PATH = "a path may not hold a NUL byte";
inline bool holds_nul(const std::string& v) { return v.find('\0') != std::string::npos; }
template <typename T>
requires requires(const T& x) { holds_nul(x); }
bool holds_nul(const std::optional<T>& v) { return v && holds_nul(*v); }
template <typename T>
requires requires(const T& x) { holds_nul(x); }
bool holds_nul(const std::vector<T>& v) {
  for (const auto& x : v)
    if (holds_nul(x)) return true;
  return false;
}

// The webshell (the application handle), and the calling page.
struct ShellParam {
  using Taken = std::reference_wrapper<platform::Webshell>;
};
struct CallerParam {
  using Taken = core::Caller;
};
inline constexpr ShellParam shell_param{};
inline constexpr CallerParam caller_param{};

// An object the table hands the entry (a module's state), and a fixed value.
template <typename T>
struct BoundParam {
  T* object;
  using Taken = std::reference_wrapper<T>;
};
template <typename T>
BoundParam<T> bound(T& object) {
  return BoundParam<T>{&object};
}
template <typename T>
struct FixedParam {
  T value;
  using Taken = T;
};
template <typename T>
FixedParam<T> fixed(T value) {
  return FixedParam<T>{std::move(value)};
}

inline std::string missing_key(std::string_view name, std::string_view key) {
  return fmt::format("command {} missing required key {}", name, key);
}
inline std::string invalid_args(std::string_view name, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name, reason);
}

template <typename T>
core::Result<T> take(const Arg<T>& a, const Call& call, const Env&) {
  const auto it = call.args.is_object() ? call.args.find(a.key) : call.args.end();
  const bool present = call.args.is_object() && it != call.args.end();
  if constexpr (is_optional<T>::value) {
    if (!present || it->is_null()) return T{};
    auto v = Reader<typename T::value_type>::read(*it);
    if (!v) return core::err(invalid_args(call.name, a.key, v.error()));
    if constexpr (requires { holds_nul(*v); }) {
      if (a.path && holds_nul(*v)) return core::err(invalid_args(call.name, a.key, NUL_IN_PATH));
    }
    return T{std::move(*v)};
  } else {
    if (!present) return core::err(missing_key(call.name, a.key));
    auto v = Reader<T>::read(*it);
    if (!v) return core::err(invalid_args(call.name, a.key, v.error()));
    if constexpr (requires { holds_nul(*v); }) {
      if (a.path && holds_nul(*v)) return core::err(invalid_args(call.name, a.key, NUL_IN_PATH));
    }
    return std::move(*v);
  }
}

inline core::Result<std::reference_wrapper<platform::Webshell>> take(const ShellParam&, const Call&, const Env& env) {
  return std::ref(*env.shell);
}

inline core::Result<core::Caller> take(const CallerParam&, const Call& call, const Env&) { return call.caller; }

template <typename T>
core::Result<std::reference_wrapper<T>> take(const BoundParam<T>& p, const Call&, const Env&) {
  return std::ref(*p.object);
}

template <typename T>
core::Result<T> take(const FixedParam<T>& p, const Call&, const Env&) {
  return p.value;
}

// ---- Answers ---------------------------------------------------------------------------

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};
template <typename T>
struct is_result : std::false_type {};
template <typename T, typename E>
struct is_result<core::Result<T, E>> : std::true_type {};

template <typename T>
core::Json to_answer(const T& v) {
  if constexpr (requires {
                  { v.to_json() } -> std::convertible_to<core::Json>;
                }) {
    return v.to_json();
  } else if constexpr (is_optional<T>::value) {
    return v ? to_answer(*v) : core::Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    core::Json out = core::Json::array();
    for (const auto& x : v) out.push_back(to_answer(x));
    return out;
  } else {
    return core::Json(v);
  }
}

template <typename R>
void answer(Reply& reply, R&& r) {
  using T = std::decay_t<R>;
  if constexpr (is_result<T>::value) {
    if (!r.ok()) {
      reply.fail(core::Rejection(r.error()));
    } else if constexpr (std::is_same_v<T, core::Result<void, std::decay_t<decltype(r.error())>>>) {
      reply.ok(nullptr);
    } else {
      reply.ok(to_answer(r.value()));
    }
  } else {
    reply.ok(to_answer(r));
  }
}

template <typename T>
struct is_later : std::false_type {};
template <typename T>
struct is_later<core::Later<T>> : std::true_type {};

// The reply goes with the receiver; dropped unrun, it fails the call.
template <typename T>
void answer_later(Reply& reply, core::Later<T> later) {
  auto owned = std::make_shared<Reply>(std::move(reply));
  std::move(later).then([owned](T value) { answer(*owned, std::move(value)); });
}

template <typename T>
struct is_reference_wrapper : std::false_type {};
template <typename T>
struct is_reference_wrapper<std::reference_wrapper<T>> : std::true_type {};

template <typename T>
decltype(auto) unwrap(T&& v) {
  if constexpr (is_reference_wrapper<std::decay_t<T>>::value) return v.get();
  else return std::forward<T>(v);
}

template <auto Fn, typename Params, std::size_t... I>
void run_bound(Call& call, const Env& env, const Params& params, std::index_sequence<I...>) {
  std::tuple<std::optional<typename std::tuple_element_t<I, Params>::Taken>...> values;
  std::string failure;
  // Parameters are taken in declared order; && stops at the first failure.
  const bool taken = ([&] {
    auto v = take(std::get<I>(params), call, env);
    if (!v) {
      failure = v.error();
      return false;
    }
    std::get<I>(values).emplace(std::move(*v));
    return true;
  }() && ...);
  if (!taken) {
    call.reply.fail(std::move(failure));
    return;
  }
  using R = decltype(Fn(unwrap(std::move(*std::get<I>(values)))...));
  if constexpr (std::is_void_v<R>) {
    Fn(unwrap(std::move(*std::get<I>(values)))...);
    call.reply.ok(nullptr);
  } else if constexpr (is_later<R>::value) {
    answer_later(call.reply, Fn(unwrap(std::move(*std::get<I>(values)))...));
  } else {
    answer(call.reply, Fn(unwrap(std::move(*std::get<I>(values)))...));
  }
}

// ---- What the keys take ----------------------------------------------------------------

template <typename T>
constexpr Shape shape_of() {
  if constexpr (std::is_same_v<T, std::string>) return Shape::Text;
  else if constexpr (std::is_same_v<T, bool>) return Shape::Flag;
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) return Shape::Unsigned;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Shape::Signed;
  else if constexpr (std::is_same_v<T, double>) return Shape::Number;
  else if constexpr (is_vector<T>::value) return Shape::List;
  else if constexpr (FromJson<T>) return Shape::Record;
  else return Shape::Any;
}

template <typename T>
void describe_key(const Arg<T>& a, std::vector<Key>& out) {
  using V = typename std::conditional_t<is_optional<T>::value, T, std::optional<T>>::value_type;
  Key k{a.key, shape_of<V>(), Shape::Any, is_optional<T>::value};
  if constexpr (is_vector<V>::value) k.item = shape_of<typename V::value_type>();
  out.push_back(k);
}
template <typename P>
void describe_key(const P&, std::vector<Key>&) {}

// An entry's handler: takes Params in order, calls Fn with them, answers its result.
template <auto Fn, typename... Params>
Bound bind(Params... params) {
  std::vector<Key> keys;
  (describe_key(params, keys), ...);
  return Bound{[params = std::make_tuple(params...)](Call& call, const Env& env) {
                 run_bound<Fn>(call, env, params, std::index_sequence_for<Params...>{});
               },
               std::move(keys)};
}

}  // namespace marlow::dispatcher
