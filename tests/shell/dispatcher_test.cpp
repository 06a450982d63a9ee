// The dispatcher: matching, taking arguments in order with their exact failure texts, the
// three ways an entry runs, and answers (values, nothing, refusal records) reaching the page
// unchanged. A small table of probe commands stands in for owners.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "core/refusal.hpp"
#include "platform/headless/headless_shell.hpp"
#include "shell/command_args.hpp"
#include "support/testkit.hpp"

using namespace marlow;
using namespace marlow::dispatcher;

namespace {

struct Shape {
  std::string text;
  bool flag = false;
  std::uint64_t count = 0;
  std::optional<std::int64_t> offset;
  std::optional<double> gain;
  std::vector<std::string> names;
  std::optional<std::uint32_t> size;
  core::Json extra;
};

struct Box {
  int w = 0, h = 0;
  static core::Result<Box> from_json(const core::Json& j) {
    if (!j.is_object() || !j.contains("w") || !j.contains("h")) return core::err("expected {w, h}");
    auto w = core::read_u64(j["w"]);
    if (!w) return core::err(w.error());
    return Box{static_cast<int>(*w), j["h"].get<int>()};
  }
  core::Json to_json() const { return {{"area", w * h}}; }
};

core::Json shapes(std::string text, bool flag, std::uint64_t count, std::optional<std::int64_t> offset,
                  std::optional<double> gain, std::vector<std::string> names, std::optional<std::uint32_t> size,
                  std::optional<core::Json> extra) {
  core::Json j;
  j["text"] = text;
  j["flag"] = flag;
  j["count"] = count;
  j["offset"] = offset ? core::Json(*offset) : core::Json(nullptr);
  j["gain"] = gain ? core::Json(*gain) : core::Json(nullptr);
  j["names"] = names;
  j["size"] = size ? core::Json(*size) : core::Json(nullptr);
  j["extra"] = extra ? *extra : core::Json("absent");
  return j;
}

Box area(Box b) { return b; }
core::Result<std::string, core::Refusal> refuse(std::string why) {
  return core::Err{core::Refusal{"bad_id", "id", why}};
}
core::Status fails(std::string why) { return core::err(why); }
std::optional<std::string> maybe(bool some) { return some ? std::optional<std::string>("here") : std::nullopt; }
void nothing() {}
std::string who(const core::Caller& c) { return c.label + " " + c.page_url; }
int boom() { throw std::runtime_error("kaput"); }

std::latch* gate = nullptr;
std::string waits() {
  gate->wait();
  return "released";
}
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A deferred answer's producer side, kept by the test between dispatch and settling.
std::mutex later_mutex;
std::optional<core::Later<core::Result<std::string>>::Settle> later_settle;
std::atomic<int> later_bodies{0};
core::Later<core::Result<std::string>> later_answer() {
  auto [later, settle] = core::Later<core::Result<std::string>>::make();
  {
    std::lock_guard lock(later_mutex);
    later_settle = settle;
  }
  ++later_bodies;
  return std::move(later);
}
core::Later<core::Status> later_ready(bool ok) {
  return core::Later<core::Status>::ready(ok ? core::Status{} : core::Status(core::err(std::string("refused now"))));
}

std::vector<Entry> probes() {
  return {
      {"shapes", "probe", Mode::Main, false,
       bind<&shapes>(arg<std::string>("text"), arg<bool>("flag"), arg<std::uint64_t>("count"),
                     arg<std::optional<std::int64_t>>("offset"), arg<std::optional<double>>("gain"),
                     arg<std::vector<std::string>>("names"), arg<std::optional<std::uint32_t>>("size"),
                     arg<std::optional<core::Json>>("extra"))},
      {"area_of", "probe", Mode::Main, false, bind<&area>(arg<Box>("box"))},
      {"refuse", "probe", Mode::Task, false, bind<&refuse>(arg<std::string>("why"))},
      {"fails_now", "probe", Mode::Main, false, bind<&fails>(arg<std::string>("why"))},
      {"maybe_value", "probe", Mode::Main, false, bind<&maybe>(arg<bool>("some"))},
      {"nothing", "probe", Mode::Blocking, false, bind<&nothing>()},
      {"who_calls", "probe", Mode::Main, false, bind<&who>(caller_param)},
      {"boom_main", "probe", Mode::Main, false, bind<&boom>()},
      {"boom_task", "probe", Mode::Task, false, bind<&boom>()},
      {"waits_task", "probe", Mode::Task, false, bind<&waits>()},
      {"thread_main", "probe", Mode::Main, false, bind<&thread_name>()},
      {"later_task", "probe", Mode::Task, false, bind<&later_answer>()},
      {"later_ready", "probe", Mode::Blocking, false, bind<&later_ready>(arg<bool>("ok"))},
  };
}

struct Probe {
  platform::HeadlessShell shell;
  Dispatcher d{probes(), shell, core::runtime()};

  // Dispatches and waits; nothing when the dispatcher did not take the call.
  std::optional<platform::PageAnswer> call(const std::string& name, core::Json args) {
    std::promise<platform::PageAnswer> p;
    auto f = p.get_future();
    Call c{name, std::move(args), {"main", "marlow://localhost/index.html"}, Reply(name, [&p](platform::PageAnswer a) {
             p.set_value(std::move(a));
           })};
    if (!d.dispatch(c)) {
      EXPECT_FALSE(c.reply.answered()) << "a call not taken stays unanswered";
      c.reply = Reply();  // the shell answers it; here nobody waits
      return std::nullopt;
    }
    return f.get();
  }
};

using testkit::nested;

core::Json good_shapes() { return {{"text", "t"}, {"flag", true}, {"count", 3}, {"names", {"a", "b"}}}; }

}  // namespace

TEST(Dispatcher, ArgumentFailuresHaveExactTexts) {
  Probe p;
  auto with = [](const char* key, core::Json v) {
    auto j = good_shapes();
    j[key] = std::move(v);
    return j;
  };
  auto without = [](const char* key) {
    auto j = good_shapes();
    j.erase(key);
    return j;
  };
  const struct {
    const char* what;
    core::Json args;
    const char* text;
  } cases[] = {
      {"missing", without("count"), "command shapes missing required key count"},
      {"null for required", with("text", nullptr),
       "invalid args `text` for command `shapes`: invalid type: null, expected a string"},
      {"-1 for unsigned", with("count", -1),
       "invalid args `count` for command `shapes`: invalid value: integer `-1`, expected u64"},
      {"1.5 for unsigned", with("count", 1.5),
       "invalid args `count` for command `shapes`: invalid type: floating point `1.5`, expected u64"},
      {"text for unsigned", with("count", "3"),
       "invalid args `count` for command `shapes`: invalid type: string \"3\", expected u64"},
      {"number for boolean", with("flag", 1),
       "invalid args `flag` for command `shapes`: invalid type: integer `1`, expected a boolean"},
      {"map for list", with("names", core::Json::object()),
       "invalid args `names` for command `shapes`: invalid type: a map, expected a sequence"},
      {"bad list item", with("names", {"a", 2}),
       "invalid args `names` for command `shapes`: invalid type: integer `2`, expected a string"},
      {"-1 for optional unsigned", with("size", -1),
       "invalid args `size` for command `shapes`: invalid value: integer `-1`, expected u32"},
      {"too big for u32", with("size", 4294967296ull),
       "invalid args `size` for command `shapes`: invalid value: integer `4294967296`, expected u32"},
      {"text for optional float", with("gain", "loud"),
       "invalid args `gain` for command `shapes`: invalid type: string \"loud\", expected f64"},
      {"bool for signed", with("offset", true),
       "invalid args `offset` for command `shapes`: invalid type: boolean `true`, expected i64"},
      // A value nested past the bound is refused before it is copied (copies recurse per level).
      {"any value nested too deep", with("extra", nested(core::MAX_JSON_DEPTH + 1)),
       "invalid args `extra` for command `shapes`: the JSON nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto a = p.call("shapes", c.args);
    ASSERT_TRUE(a) << c.what;
    EXPECT_FALSE(a->ok) << c.what;
    EXPECT_EQ(a->value, core::Json(c.text)) << c.what;
  }
  EXPECT_EQ(p.call("area_of", core::Json::object())->value, core::Json("command area_of missing required key box"));
  // Far past the bound (moved in: a copy here would recurse as deep as the value).
  auto far = good_shapes();
  far["extra"] = nested(100000);
  auto refused = p.call("shapes", std::move(far));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value,
            core::Json("invalid args `extra` for command `shapes`: the JSON nests deeper than 256 levels"));
  // At the bound itself the value is taken whole.
  auto deepest = p.call("shapes", with("extra", nested(core::MAX_JSON_DEPTH)));
  ASSERT_TRUE(deepest && deepest->ok) << (deepest ? deepest->value.dump() : "");
  EXPECT_EQ((*deepest).value["extra"], nested(core::MAX_JSON_DEPTH));
  // The first failing parameter in declared order is the one reported.
  auto first = p.call("shapes", [] {
    auto j = good_shapes();
    j["text"] = 5;
    j["count"] = -1;
    return j;
  }());
  EXPECT_EQ(first->value,
            core::Json("invalid args `text` for command `shapes`: invalid type: integer `5`, expected a string"));
}

TEST(Dispatcher, OptionalArgumentsSentAsNullAreAbsent) {
  Probe p;
  auto args = good_shapes();
  args["offset"] = nullptr;
  args["gain"] = nullptr;
  args["size"] = nullptr;
  args["extra"] = nullptr;
  auto a = p.call("shapes", args);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value["offset"], nullptr);
  EXPECT_EQ(a->value["extra"], "absent");
  args["offset"] = -7;
  args["gain"] = 2;
  args["size"] = 4294967295u;
  args["extra"] = {{"k", 1}};
  a = p.call("shapes", args);
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(a->value["offset"], -7);
  EXPECT_EQ(a->value["gain"], 2.0);
  EXPECT_EQ(a->value["size"], 4294967295u);
  EXPECT_EQ(a->value["extra"]["k"], 1);
  EXPECT_EQ(a->value["names"], core::Json({"a", "b"}));
}

TEST(Dispatcher, AnswersReachThePageAsTheOwnerShapedThem) {
  Probe p;
  EXPECT_EQ(p.call("area_of", {{"box", {{"w", 3}, {"h", 4}}}})->value, core::Json({{"area", 12}}));
  EXPECT_EQ(p.call("area_of", {{"box", {{"w", 3}}}})->value,
            core::Json("invalid args `box` for command `area_of`: expected {w, h}"));
  auto refused = p.call("refuse", {{"why", "no such media"}});
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value, core::Json({{"code", "bad_id"}, {"field", "id"}, {"sentence", "no such media"}}));
  auto failed = p.call("fails_now", {{"why", "kv: namespace too long"}});
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->value, core::Json("kv: namespace too long"));
  EXPECT_EQ(p.call("maybe_value", {{"some", true}})->value, "here");
  EXPECT_EQ(p.call("maybe_value", {{"some", false}})->value, nullptr);
  auto none = p.call("nothing", core::Json::object());
  EXPECT_TRUE(none->ok);
  EXPECT_EQ(none->value, nullptr);
  EXPECT_EQ(p.call("who_calls", core::Json::object())->value, "main marlow://localhost/index.html");
}

TEST(Dispatcher, NamesMatchWholeAndCaseSensitively) {
  Probe p;
  for (const char* name : {"nothin", "nothing_", "NOTHING", "Nothing", "short", "a_name_of_twenty_nine_bytes__", ""})
    EXPECT_FALSE(p.call(name, core::Json::object())) << name;
  EXPECT_FALSE(p.d.find("abcde"));
  EXPECT_TRUE(p.d.find("nothing"));
}

TEST(Dispatcher, AsyncEntriesReturnAtOnceAndAnswerFromTheirTask) {
  Probe p;
  std::latch release(1);
  gate = &release;
  std::promise<platform::PageAnswer> answered;
  Call c{"waits_task", core::Json::object(), {"main", ""}, Reply("waits_task", [&](platform::PageAnswer a) {
           answered.set_value(std::move(a));
         })};
  // dispatch returns while the body is still held at the latch: it did not wait for it.
  ASSERT_TRUE(p.d.dispatch(c));
  auto f = answered.get_future();
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(f.get().value, "released");
}

TEST(Dispatcher, ADeferredAnswerComesWhenSettledWithoutHoldingTheTask) {
  Probe p;
  struct Row {
    std::string name;
    std::function<void(core::Later<core::Result<std::string>>::Settle&)> settle;
    bool ok;
    core::Json value;
  };
  const Row rows[] = {
      {"a value", [](auto& s) { s(std::string("later value")); }, true, "later value"},
      {"a refusal", [](auto& s) { s(core::err(std::string("no turn"))); }, false, "no turn"},
      {"settled twice", [](auto& s) { s(std::string("first")), s(std::string("second")); }, true, "first"},
      {"producer dropped", [](auto&) {}, false, "command later_task ended without an answer"},
  };
  for (const auto& row : rows) {
    const int before = later_bodies.load();
    std::promise<platform::PageAnswer> answered;
    auto f = answered.get_future();
    Call c{"later_task", core::Json::object(), {"main", ""}, Reply("later_task", [&](platform::PageAnswer a) {
             answered.set_value(std::move(a));
           })};
    ASSERT_TRUE(p.d.dispatch(c)) << row.name;
    // The body ran and its task ended; the call is still open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (later_bodies.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(later_bodies.load(), before) << row.name;
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << row.name;
    std::optional<core::Later<core::Result<std::string>>::Settle> settle;
    {
      std::lock_guard lock(later_mutex);
      settle = std::move(later_settle);
      later_settle.reset();
    }
    ASSERT_TRUE(settle) << row.name;
    row.settle(*settle);
    settle.reset();
    auto a = f.get();
    EXPECT_EQ(a.ok, row.ok) << row.name;
    EXPECT_EQ(a.value, row.value) << row.name;
  }
  // Settled before the dispatcher took it: answered at once.
  for (bool ok : {true, false}) {
    auto a = p.call("later_ready", {{"ok", ok}});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ok, ok);
    EXPECT_EQ(a->value, ok ? core::Json(nullptr) : core::Json("refused now"));
  }
}

TEST(Dispatcher, MainEntriesRunInsideTheDispatchCall) {
  Probe p;
  char mine[16] = {};
  pthread_getname_np(pthread_self(), mine, sizeof mine);
  EXPECT_EQ(p.call("thread_main", core::Json::object())->value, std::string(mine));
}

TEST(Dispatcher, ABodyThatThrowsFailsItsCallAndNothingElse) {
  Probe p;
  for (const char* name : {"boom_main", "boom_task"}) {
    auto a = p.call(name, core::Json::object());
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, core::Json(std::string(name) + ": internal error: kaput"));
  }
  EXPECT_TRUE(p.call("nothing", core::Json::object())->ok);
}

TEST(Reply, AnswersOnceAndAnUnansweredReplyFailsTheCall) {
  std::vector<platform::PageAnswer> sent;
  {
    Reply r("kv_get", [&](platform::PageAnswer a) { sent.push_back(std::move(a)); });
    r.ok("first");
    r.fail("second");
    r.ok("third");
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, "first");
  {
    Reply lost("kv_put", [&](platform::PageAnswer a) { sent.push_back(std::move(a)); });
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].ok);
  EXPECT_EQ(sent[1].value, "command kv_put ended without an answer");
  Reply moved("x_cmd", [&](platform::PageAnswer a) { sent.push_back(std::move(a)); });
  Reply to(std::move(moved));
  to.ok(1);
  EXPECT_EQ(sent.size(), 3u);
}
