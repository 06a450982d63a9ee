// Modules that look like the media module from outside but are not a good one: built once per
// STUB_KIND into a file of its own for the loader's tests.
#include "av/av_module.hpp"

using marlow::av_module::Table;

namespace {

#if STUB_KIND == 1  // another build's interface
const Table TABLE{.abi = marlow::av_module::ABI + 1, .layout = marlow::av_module::LAYOUT};
#elif STUB_KIND == 2  // the same interface number, other shapes
const Table TABLE{.abi = marlow::av_module::ABI, .layout = marlow::av_module::LAYOUT + 1};
#elif STUB_KIND == 3  // the right build, but no decoder in it
const Table TABLE{.abi = marlow::av_module::ABI, .layout = marlow::av_module::LAYOUT};
#endif

}  // namespace

#if STUB_KIND == 4  // a loadable library without the entry point
extern "C" __attribute__((visibility("default"))) int marlow_av_something_else() { return 1; }
#elif STUB_KIND == 5  // an entry point that hands out nothing
extern "C" __attribute__((visibility("default"))) const Table* marlow_av_module_table() { return nullptr; }
#else
extern "C" __attribute__((visibility("default"))) const Table* marlow_av_module_table() { return &TABLE; }
#endif
