// The program's command table: every command a page can call by name, with the module that
// owns it, how it runs and whether the editor page is granted it. The only place that knows
// every command; the dispatcher routes by it and the permission catalogue is generated from
// its names.
//
// Adding a command: write the owner's plain typed function in its module, then one row in
// built() (command_table.cpp) whose owner column names the file that defines that function:
//
//   {"kv_put", "kv_cache", MAIN, LOCAL,
//    bind<&kv_cache::command::kv_put>(arg<std::string>("namespace"), arg<std::string>("key"),
//                                     arg<std::string>("value"))},
//
// command_args.hpp says how parameters are taken and how results become answers. The permission
// catalogue follows the table by itself; who may call the command is the capability records'
// business (capabilities/*.json), and the editor column must agree with capabilities/default.json.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "shell/dispatcher.hpp"

namespace marlow::dispatcher {

// Every command, one entry each, each bound to its owner's function.
std::vector<Entry> command_table();

// The names of the table, in its order.
std::vector<std::string> command_names();

// The most bytes of arguments a call of `command` may carry: its row's, or DEFAULT_CALL_BYTES for a
// name the table does not hold (the page API's own commands, names nobody answers).
std::size_t call_bytes(std::string_view command);

}  // namespace marlow::dispatcher
