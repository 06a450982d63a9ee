#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "platform/page_bridge.hpp"

using namespace marlow;
using namespace marlow::platform;

namespace {

SchemeRequest ipc_request(std::string url, std::string origin, std::string body = "") {
  SchemeRequest r{"main", "POST", std::move(url), {}, std::move(body)};
  if (!origin.empty()) r.headers["origin"] = std::move(origin);
  return r;
}

}  // namespace

TEST(PageBridge, IpcRequestsAreTiedToTheWindowsPage) {
  struct Case {
    std::string page, url, origin, body;
    std::optional<std::string> command;  // nothing: refused with `refusal`
    std::string refusal;
  };
  const Case cases[] = {
      {"https://localhost:47443/editor?p=1", "ipc://localhost/kv_get", "https://localhost:47443", "{\"a\":1}", "kv_get",
       ""},
      {"https://editor.example:443/p", "ipc://localhost/log_bridge_event", "https://editor.example", "",
       "log_bridge_event", ""},
      {"marlow://localhost/index.html", "ipc://localhost/plugin%3Awindow%7Cminimize", "marlow://localhost", "",
       "plugin:window|minimize", ""},
      // A cross-origin iframe sends its own origin: it never calls as the page.
      {"https://localhost:47443/editor",
       "ipc://localhost/kv_get",
       "https://127.0.0.1:47443",
       "",
       {},
       REFUSED_OTHER_ORIGIN},
      {"https://localhost:47443/editor",
       "ipc://localhost/kv_get",
       "https://localhost:47444",
       "",
       {},
       REFUSED_OTHER_ORIGIN},
      {"https://localhost:47443/editor",
       "ipc://localhost/kv_get",
       "http://localhost:47443",
       "",
       {},
       REFUSED_OTHER_ORIGIN},
      {"https://localhost:47443/editor", "ipc://localhost/kv_get", "null", "", {}, REFUSED_NO_CALLER},
      {"https://localhost:47443/editor", "ipc://localhost/kv_get", "", "", {}, REFUSED_NO_CALLER},
      // A page without an origin of its own cannot call at all.
      {"about:blank", "ipc://localhost/kv_get", "null", "", {}, REFUSED_NO_CALLER},
      {"data:text/html,x", "ipc://localhost/kv_get", "https://localhost:47443", "", {}, REFUSED_OTHER_ORIGIN},
      {"https://a.example/", "ipc://localhost/", "https://a.example", "", {}, REFUSED_BAD_COMMAND},
      {"https://a.example/", "ipc://localhost/kv%20get", "https://a.example", "", {}, REFUSED_BAD_COMMAND},
      {"https://a.example/", "ipc://elsewhere/kv_get", "https://a.example", "", {}, REFUSED_BAD_COMMAND},
      {"https://a.example/", "ipc://localhost/kv_get", "https://a.example", "[1]", {}, REFUSED_BAD_ARGS},
      {"https://a.example/", "ipc://localhost/kv_get", "https://a.example", "{not json", {}, REFUSED_BAD_ARGS},
      // Nesting is judged on the text before anything is built: 256 levels pass, one more and
      // 100,000 are refused; brackets inside strings do not count.
      {"https://a.example/", "ipc://localhost/kv_get", "https://a.example",
       "{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}", "kv_get", ""},
      {"https://a.example/",
       "ipc://localhost/kv_get",
       "https://a.example",
       "{\"a\":" + std::string(256, '[') + std::string(256, ']') + "}",
       {},
       refused_too_deep()},
      {"https://a.example/",
       "ipc://localhost/kv_get_all",
       "https://a.example",
       "{\"a\":" + std::string(100000, '['),
       {},
       refused_too_deep()},
      {"https://a.example/", "ipc://localhost/kv_get", "https://a.example",
       "{\"a\":\"" + std::string(100000, '[') + "\\\"{\"}", "kv_get", ""},
  };
  for (const auto& c : cases) {
    auto call = read_ipc_request(ipc_request(c.url, c.origin, c.body), c.page);
    if (c.command) {
      ASSERT_TRUE(call) << c.url << " from " << c.origin << ": " << call.error();
      EXPECT_EQ(call->command, *c.command);
      EXPECT_EQ(call->window_label, "main");
      EXPECT_EQ(call->page_url, c.page);
      EXPECT_TRUE(call->args.is_object());
      if (!c.body.empty()) {
        EXPECT_EQ(call->args, core::Json::parse(c.body));
      }
    } else {
      ASSERT_FALSE(call) << c.url << " from " << c.origin;
      EXPECT_EQ(call.error(), c.refusal) << c.url << " from " << c.origin;
    }
  }
}

TEST(PageBridge, AnswersEchoTheCallersOriginAndCarryJson) {
  auto ok = ipc_answer(PageAnswer::resolved(core::Json{{"n", 1}}), "https://localhost:47443");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["Access-Control-Allow-Origin"], "https://localhost:47443");
  EXPECT_EQ(ok.body, "{\"n\":1}");
  auto no = ipc_answer(PageAnswer::rejected("Command kv_get not allowed by ACL"), "marlow://localhost");
  EXPECT_EQ(no.status, 400);
  EXPECT_EQ(no.headers["Access-Control-Allow-Origin"], "marlow://localhost");
  EXPECT_EQ(no.body, "\"Command kv_get not allowed by ACL\"");
  // An owner's refusal record goes out as the object itself, its keys as the owner wrote them.
  auto record =
      ipc_answer(PageAnswer::rejected(core::Refusal{"not_main_window", "", "local media: only the main window"}),
                 "https://localhost:47443");
  EXPECT_EQ(record.status, 400);
  EXPECT_EQ(record.body, R"({"code":"not_main_window","sentence":"local media: only the main window"})");
  EXPECT_EQ(ipc_preflight("https://a.example").headers["Access-Control-Allow-Methods"], "POST");
  EXPECT_EQ(ipc_method_not_allowed("https://a.example").status, 405);
}

TEST(PageBridge, WorldMessagesAreTiedToTheWindowsPage) {
  const std::string page = "https://localhost:47443/editor";
  const std::string origin = "https://localhost:47443";
  auto good = read_world_call({origin, "kv_get", R"({"k":"v"})"}, "main", page);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->command, "kv_get");
  EXPECT_EQ(good->window_label, "main");
  EXPECT_EQ(good->args["k"], "v");
  auto no_args = read_world_call({origin, "kv_get", ""}, "main", page);
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object());
  // A message from the document before a navigation no longer matches the window's page.
  auto stale = read_world_call({"https://old.example", "kv_get", ""}, "main", page);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), REFUSED_OTHER_ORIGIN);
  EXPECT_FALSE(read_world_call({origin, "kv_get", "3"}, "main", page));
  EXPECT_FALSE(read_world_call({origin, "kv_get", "null"}, "main", page));
  EXPECT_FALSE(read_world_call({origin, "", ""}, "main", page));
  EXPECT_FALSE(read_world_call({origin, "kv_get", "not json"}, "main", page));
  const std::string deep_args = R"({"a":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  auto deep = read_world_call({origin, "kv_get", deep_args}, "main", page);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "refused: the JSON nests deeper than 256 levels");
  // One call's text is bounded whatever it holds.
  const std::string huge = R"({"a":")" + std::string(MAX_CALL_BYTES, 'x') + "\"}";
  auto big = read_world_call({origin, "kv_get", huge}, "main", page);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), refused_too_large("kv_get", MAX_CALL_BYTES));
  auto big_body = read_ipc_request(ipc_request("ipc://localhost/kv_get", origin, huge), page);
  ASSERT_FALSE(big_body);
  EXPECT_EQ(big_body.error(), refused_too_large("kv_get", MAX_CALL_BYTES));
  EXPECT_EQ(world_reply(PageAnswer::rejected("no")), R"({"ok":false,"value":"no"})");
  EXPECT_EQ(world_reply(PageAnswer::rejected(core::Refusal{"bad_id", "project_id", "multicam: no"})),
            R"({"ok":false,"value":{"code":"bad_id","field":"project_id","sentence":"multicam: no"}})");
}

// Each command's call is held to what that command takes: the sentence names the command and
// its bound, on both roads in, and a command's bound never passes the bridge's ceiling.
TEST(PageBridge, ACallLargerThanItsCommandTakesIsRefusedBySentence) {
  const std::string page = "https://localhost:47443/editor";
  const std::string origin = "https://localhost:47443";
  const std::size_t cap = 4096;
  auto body_of = [](std::size_t bytes) { return R"({"a":")" + std::string(bytes - 8, 'x') + "\"}"; };
  ASSERT_EQ(body_of(cap).size(), cap);
  const std::string said = "refused: the call is too large: cache_status takes at most 4096 bytes of arguments";
  EXPECT_EQ(refused_too_large("cache_status", cap), said);
  auto at = read_ipc_request(ipc_request("ipc://localhost/cache_status", origin, body_of(cap)), page, cap);
  EXPECT_TRUE(at) << at.error();
  auto over = read_ipc_request(ipc_request("ipc://localhost/cache_status", origin, body_of(cap + 1)), page, cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), said);
  EXPECT_TRUE(read_world_call({origin, "cache_status", body_of(cap)}, "main", page, cap));
  auto world_over = read_world_call({origin, "cache_status", body_of(cap + 1)}, "main", page, cap);
  ASSERT_FALSE(world_over);
  EXPECT_EQ(world_over.error(), said);
  // A bound above the ceiling is held to the ceiling.
  auto ceiling = read_ipc_request(ipc_request("ipc://localhost/kv_get", origin, body_of(MAX_CALL_BYTES + 1)), page,
                                  MAX_CALL_BYTES * 2);
  ASSERT_FALSE(ceiling);
  EXPECT_EQ(ceiling.error(), refused_too_large("kv_get", MAX_CALL_BYTES));
  // Refusals that need no body come first: another origin, no command.
  EXPECT_EQ(
      read_ipc_request(ipc_request("ipc://localhost/cache_status", "https://a.example", body_of(cap + 1)), page, cap)
          .error(),
      REFUSED_OTHER_ORIGIN);
  EXPECT_EQ(read_ipc_request(ipc_request("ipc://localhost/", origin, body_of(cap + 1)), page, cap).error(),
            REFUSED_BAD_COMMAND);
  EXPECT_EQ(ipc_command("ipc://localhost/cache_status?x#y"), "cache_status");
  EXPECT_EQ(ipc_command("ipc://localhost/cache%5Fstatus"), "cache_status");
  EXPECT_EQ(ipc_command("ipc://localhost/bad%20name"), std::nullopt);
  EXPECT_EQ(ipc_command("https://localhost/cache_status"), std::nullopt);

  // The isolated world's message is judged by its head before its arguments are copied out: the
  // length it states in UTF-16 units, which no UTF-8 text is shorter than.
  struct Head {
    const char* origin;
    const char* command;
    double units;
    std::optional<std::string> refusal;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Head> heads = {
      {"https://localhost:47443", "cache_status", 0, std::nullopt},
      {"https://localhost:47443", "cache_status", double(cap), std::nullopt},
      {"https://localhost:47443", "cache_status", double(cap) + 1, said},
      {"https://localhost:47443", "cache_status", inf, said},
      {"https://localhost:47443", "cache_status", 1e300, said},
      {"https://localhost:47443", "cache_status", std::nan(""), std::string(REFUSED_BAD_ARGS)},
      {"https://localhost:47443", "cache_status", -1, std::string(REFUSED_BAD_ARGS)},
      {"https://localhost:47443", "cache_status", -inf, std::string(REFUSED_BAD_ARGS)},
      {"https://localhost:47443", "", 1, std::string(REFUSED_BAD_COMMAND)},
      {"https://localhost:47443", "cache status", 1, std::string(REFUSED_BAD_COMMAND)},
      {"https://localhost:47443", "-rf", 1, std::nullopt},
      {"https://other.example", "cache_status", double(cap) + 1, std::string(REFUSED_OTHER_ORIGIN)},
      {"", "cache_status", 1, std::string(REFUSED_NO_CALLER)},
  };
  for (const auto& h : heads)
    EXPECT_EQ(refuse_world_head(h.origin, h.command, h.units, page, cap), h.refusal) << h.command << " " << h.units;
  // Text longer in bytes than in units (each "é" is one unit, two bytes) is caught once copied.
  std::string accents = R"({"a":")";
  while (accents.size() + 2 < cap) accents += "\xc3\xa9";
  accents += "é\"}";
  ASSERT_GT(accents.size(), cap);
  auto wide = read_world_call({origin, "cache_status", accents}, "main", page, cap);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), said);
}

// A member named twice anywhere in a call is refused by name on both roads in, so the sound
// commands (whose readers refuse a repeated member) never see a call the parser quietly cut down
// to its last value.
TEST(PageBridge, AMemberNamedTwiceIsRefusedOnBothRoads) {
  const std::string page = "marlow://localhost/studio.html";
  const std::string origin = "marlow://localhost";
  struct Row {
    const char* command;
    std::string args;
    std::string repeated;  // empty: the call reads
  };
  const std::vector<Row> rows = {
      {"sound_place", R"({"ops":[{"op":"create","body":{"a":1}}]})", ""},
      {"sound_place", R"({"ops":[{"op":"create","body":1,"body":2}]})", "body"},
      {"sound_place", R"({"ops":[{"op":"create","op":"update","body":1}]})", "op"},
      {"sound_place", R"({"ops":[],"ops":[{"op":"create","body":1}]})", "ops"},
      {"sound_place", R"({"ops":[{"op":"update","body":{"id":1,"id":2}}]})", "id"},
      {"sound_nominate", R"({"args":{"project":{"id":1},"nominations":[]}})", ""},
      {"sound_nominate", R"({"args":{"project":{"id":1},"project":{"id":2},"nominations":[]}})", "project"},
      {"sound_nominate",
       R"({"args":{"nominations":[{"when":1.0,"when":2.0,"duration":1,"description":"x","contact_type":null}]}})",
       "when"},
      // The same key in two different objects is no repetition.
      {"sound_nominate", R"({"args":{"a":{"k":1},"b":{"k":1}}})", ""},
  };
  for (const auto& r : rows) {
    auto by_message = read_world_call({origin, r.command, r.args}, "studio", page);
    auto by_request = read_ipc_request(ipc_request(std::string("ipc://localhost/") + r.command, origin, r.args), page);
    if (r.repeated.empty()) {
      ASSERT_TRUE(by_message) << r.args << ": " << by_message.error();
      ASSERT_TRUE(by_request) << r.args << ": " << by_request.error();
      EXPECT_EQ(by_message->args, core::Json::parse(r.args));
      continue;
    }
    const std::string said = fmt::format("{}: duplicate field `{}`", REFUSED_DUPLICATE, r.repeated);
    ASSERT_FALSE(by_message) << r.args;
    EXPECT_EQ(by_message.error(), said) << r.args;
    ASSERT_FALSE(by_request) << r.args;
    EXPECT_EQ(by_request.error(), said) << r.args;
  }
}

TEST(PageBridge, ScriptsCarryTheWindowLabelAsJson) {
  auto script = page_api_script("ma\"in");
  EXPECT_NE(script.find(R"(var LABEL = "ma\"in";)"), std::string::npos);
  EXPECT_EQ(script.find("__MARLOW_WINDOW_LABEL__"), std::string::npos);
  EXPECT_NE(page_world_script().find(BRIDGE_MESSAGE_HANDLER), std::string::npos);
  EXPECT_EQ(
      event_delivery_script("native-progress", {{"stage", "x</script>"}}),
      R"((function(){var s=window.__MARLOW_SHELL__;if(s&&s.__deliver)s.__deliver("native-progress",{"stage":"x</script>"});})();)");
  EXPECT_EQ(sent_origin_of("https://EDITOR.example:443/a"), "https://editor.example");
  EXPECT_EQ(sent_origin_of("marlow://localhost/help.html"), "marlow://localhost");
  EXPECT_EQ(sent_origin_of("about:blank"), "");
}
