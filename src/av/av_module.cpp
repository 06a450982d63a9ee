#include "av/av_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"

// Present when the program has the FFmpeg side linked in (tests, helper programs); the shipped
// program leaves it undefined and loads the module instead.
extern "C" const marlow::av_module::Table* marlow_av_builtin_table() __attribute__((weak));

namespace marlow::av_module {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "marlow_desktop_lib::av_module";

using Entry = const Table* (*)();

struct Loaded {
  std::mutex lock;
  const Table* table = nullptr;
};

Loaded& loaded() {
  static Loaded state;
  return state;
}

// Whether the file holds every byte its ELF headers promise. The dynamic loader maps the
// segments as the headers state them and writes into the part past a cut file's end: a module
// cut short (a broken copy, a full disk) would end the program with SIGBUS instead of an error.
bool whole_elf(const fs::path& file, std::uintmax_t size) {
  std::ifstream in(file, std::ios::binary);
  ElfW(Ehdr) header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(ElfW(Phdr))) return false;
  const std::uintmax_t table_end = std::uintmax_t{header.e_phoff} + std::uintmax_t{header.e_phnum} * sizeof(ElfW(Phdr));
  if (header.e_phoff == 0 || table_end > size) return false;
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  for (unsigned i = 0; i < header.e_phnum; ++i) {  // e_phnum is 16 bits: bounded
    ElfW(Phdr) segment{};
    if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
    if (segment.p_type == PT_LOAD && std::uintmax_t{segment.p_offset} + segment.p_filesz > size) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> module_path_for_exe(const fs::path& exe) {
  auto resources = core::resource_dir_for_exe(exe);
  if (!resources) return std::nullopt;
  return resources->parent_path() / MODULE_FILE_NAME;
}

core::Result<const Table*> load(const fs::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  // Looked at before dlopen: a FIFO would hold the opening call for ever, a folder or device
  // gives the loader's less telling words.
  const auto st = fs::status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return core::err(fmt::format("the media module {} is missing", name));
  }
  if (st.type() != fs::file_type::regular) {
    return core::err(fmt::format("the media module {} is not a regular file", name));
  }
  const auto size = fs::file_size(file, ec);
  if (ec || !whole_elf(file, size)) {
    return core::err(fmt::format("the media module {} cannot be loaded: not a whole shared object", name));
  }
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return core::err(fmt::format("the media module {} cannot be loaded: {}", name, why ? why : "unknown error"));
  }
  // Never closed: the decoders it hands out run its code for as long as they live.
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, ENTRY_SYMBOL));
  if (entry == nullptr) return core::err(fmt::format("{} is not a media module (no {})", name, ENTRY_SYMBOL));
  const Table* table = entry();
  if (table == nullptr) return core::err(fmt::format("the media module {} offers no table", name));
  // The first two fields keep their place in every build; the rest is read only once they agree.
  if (table->abi != ABI || table->layout != LAYOUT) {
    return core::err(fmt::format("the media module {} belongs to another build (interface {}, this program needs {})",
                                 name, table->abi, ABI));
  }
  if (table->open_decoder == nullptr || table->duration_s == nullptr || table->probe_media == nullptr ||
      table->compose == nullptr) {
    return core::err(fmt::format("the media module {} offers no decoder", name));
  }
  return table;
}

core::Result<const Table*> table() {
  if (marlow_av_builtin_table) return marlow_av_builtin_table();
  Loaded& state = loaded();
  std::lock_guard guard(state.lock);
  if (state.table) return state.table;
  const auto exe = core::exe_path();
  const auto file = exe ? module_path_for_exe(*exe) : std::nullopt;
  if (!file) return core::err(std::string("the media module cannot be found: the program's own path is unknown"));
  const auto started = std::chrono::steady_clock::now();
  auto opened = load(*file);
  if (!opened) {
    core::log(LOG_TARGET, core::Level::Error, "{}", opened.error());
    return opened;
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
  core::log(LOG_TARGET, core::Level::Info, "media module loaded from {} in {:.0f} ms", file->string(), took.count());
  state.table = *opened;
  return state.table;
}

}  // namespace marlow::av_module
