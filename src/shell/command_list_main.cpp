// marlow-command-list: the page's list of commands, made from the command table and the page API
// at build time (the template is src/shell/page_commands.js.in).
//
//   marlow-command-list --template FILE --out FILE     writes the list, only when it changed
//   marlow-command-list --template FILE --check FILE   exit 1 when FILE is not what the table makes
//
// Each command is one line, in name order: its name, the argument keys its handler reads (in the
// order it reads them) and, for a row of the table, whether the editor page is granted it.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "core/json.hpp"
#include "shell/command_table.hpp"
#include "shell/page_api.hpp"

namespace {

using namespace marlow;

int fail(const std::string& text) {
  std::fprintf(stderr, "marlow-command-list: %s\n", text.c_str());
  return 1;
}

std::string keys_text(const std::vector<dispatcher::Key>& keys) {
  std::string out = "[";
  for (const auto& k : keys) {
    if (out.size() > 1) out += ", ";
    out += core::dump_compact(core::Json(std::string(k.key)));
  }
  return out + "]";
}

// The list's lines: the table's rows and the page API's commands, in name order.
std::string command_lines() {
  std::map<std::string, std::string> rows;
  for (const auto& e : dispatcher::command_table()) {
    rows[std::string(e.name)] =
        "{ \"keys\": " + keys_text(e.keys) + ", \"editor\": " + (e.editor ? "true" : "false") + " }";
  }
  const app_config::Config config{};
  const page_api::PageApi api(config);
  for (const auto& [name, keys] : api.described())
    rows[name] = "{ \"keys\": " + keys_text(keys) + ", \"pageApi\": true }";
  std::string out;
  for (const auto& [name, row] : rows) {
    if (!out.empty()) out += ",\n";
    out += "    " + core::dump_compact(core::Json(name)) + ": " + row;
  }
  return out;
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string template_path, out, check;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return fail(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--template") template_path = value;
    else if (flag == "--out") out = value;
    else if (flag == "--check") check = value;
    else return fail("unknown flag " + flag);
  }
  if (template_path.empty() || out.empty() == check.empty()) {
    return fail("usage: marlow-command-list --template FILE (--out FILE | --check FILE)");
  }
  std::string text;
  if (!read_text(template_path, text)) return fail("cannot read " + template_path);
  const std::string mark = "@COMMANDS@";
  const auto at = text.find(mark);
  if (at == std::string::npos) return fail(template_path + " has no " + mark);
  text.replace(at, mark.size(), command_lines());

  std::string old;
  const std::string& target = check.empty() ? out : check;
  const bool had = read_text(target, old);
  if (had && old == text) return 0;
  if (!check.empty()) {
    return fail(check + " is not the list the command table makes: refresh it with marlow-command-list --template " +
                template_path + " --out " + check);
  }
  std::ofstream file(out + ".tmp", std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file || std::rename((out + ".tmp").c_str(), out.c_str()) != 0) return fail("cannot write " + out);
  return 0;
}
