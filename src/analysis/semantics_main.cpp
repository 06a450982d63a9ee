// The `semantics` sidecar: node-free, so it runs wherever the program does.
//   semantics --mode segment|lex --in WORDS.json
// One answer line after __TRIMHALL_SEMANTICS__.
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/semantics_text.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto [answer, code] = marlow::semantics_text::run_tool(args);
  const std::string line =
      std::string(marlow::semantics_text::MARKER) + " " + marlow::core::dump_compact(answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (code != 0 && answer.contains("error")) std::fprintf(stderr, "%s\n", answer["error"].get<std::string>().c_str());
  return code;
}
