// Where an export goes: the one-shot tokens that carry a chosen place to the export that follows,
// the default folder, the Save panel and the export_destination command.
#include "export/exports.hpp"

#include <map>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "export/exports_paths.hpp"
#include "platform/panel_wait.hpp"
#include "platform/desktop/downloads_folder.hpp"

namespace marlow::exports {

namespace {

using core::Json;

// Guards the token table. mint, take and outstanding each hold it for as long as they use the
// reference dests() returns.
std::mutex DESTS_LOCK;
std::map<std::string, Destination>& dests() {
  static std::map<std::string, Destination> table;
  return table;
}

}  // namespace

// ---- tokens ----------------------------------------------------------------------------

std::string new_id() { return core::hex_encode(core::random_bytes(8)); }

// The token is two new_id() values joined, 16 + 16 = 32 hex digits, and is made before the lock is
// taken. The limit is tested before the insert, so the table can hold 33 tokens; the mint after
// that clears all 33 and leaves just its own, and the older tokens then answer TOKEN_GONE.
std::string mint(const fs::path& path, bool confirmed) {
  std::string token = new_id() + new_id();
  std::lock_guard lock(DESTS_LOCK);
  auto& table = dests();
  if (table.size() > TOKEN_LIMIT) table.clear();
  table[token] = Destination{path, confirmed};
  return token;
}

// No token or a blank one is a success with nothing in it, so an export without a chosen place is
// not an error. Lookup and erase happen under one lock: of two calls with the same token, one gets
// the destination and the other TOKEN_GONE.
core::Result<std::optional<Destination>> take(const std::optional<std::string>& token) {
  if (!token || token->empty() || core::is_unicode_whitespace_only(*token)) return std::optional<Destination>();
  std::lock_guard lock(DESTS_LOCK);
  auto& table = dests();
  auto it = table.find(*token);
  if (it == table.end()) return core::err(std::string(TOKEN_GONE));
  Destination d = std::move(it->second);
  table.erase(it);
  return std::optional<Destination>(std::move(d));
}

std::size_t outstanding() {
  std::lock_guard lock(DESTS_LOCK);
  return dests().size();
}

// ---- the default folder ----------------------------------------------------------------

core::Result<fs::path> default_dir() {
  if (auto r = root()) {
    Ledger l = read_at(*r);
    std::error_code ec;
    // With the error_code overload, a folder that cannot be examined counts as absent instead of
    // throwing, and the Downloads folder is used.
    if (l.last_dir && !l.last_dir->empty() && fs::is_directory(*l.last_dir, ec)) return fs::path(*l.last_dir);
  }
  auto downloads = platform::desktop::downloads_folder();
  if (!downloads) return core::err(std::string(NO_DOWNLOADS));
  return *downloads;
}

// ---- the Save panel --------------------------------------------------------------------

core::Result<std::optional<fs::path>> save_panel(platform::Webshell& shell, const std::string& parent_label,
                                                 std::string_view message, const fs::path& folder,
                                                 std::string_view name) {
  platform::FilePanelSpec spec;
  spec.mode = platform::FilePanelSpec::Mode::Save;
  spec.parent_label = parent_label;
  spec.title = std::string(message);
  spec.directory = folder.string();
  spec.file_name = std::string(name);
  auto paths = platform::wait_for_file_panel(shell, spec, PANEL_UNANSWERED);
  if (!paths) return core::err(paths.error());
  // No path, or an empty first one, is how a cancelled panel shows here; it is a success with
  // nothing in it, apart from the error above.
  if (paths->empty() || paths->front().empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(paths->front()));
}

// ---- the commands ----------------------------------------------------------------------

core::Result<std::string> export_destination(platform::Webshell& shell, const core::Caller& caller,
                                             const std::string& mode, const std::string& suggested_name,
                                             const std::string& ext) {
  const std::string name = safe_name(suggested_name, ext);
  auto start = default_dir();
  if (!start) return core::err(start.error());

  // An invalid byte stops the trim, and such a word is never "auto" anyway.
  const bool asked = core::trim_unicode(mode) != "auto";
  fs::path chosen;
  if (!asked) {
    chosen = non_colliding(*start, name);
  } else {
    auto picked = save_panel(shell, caller.label, PANEL_MESSAGE, *start, name);
    if (!picked) return core::err(picked.error());
    // Cancelling returns before remember_dir and mint, so it leaves no token and no changed
    // last_dir.
    if (!*picked) return core::dump_compact(Json{{"cancelled", true}, {"ok", false}});
    chosen = **picked;
  }

  // The extension is forced on the chosen name. The panel confirmed replacing the path it
  // answered, not the one the extension makes of it: a file already there keeps its place.
  const fs::path folder = chosen.parent_path();
  // With ext "wav", a panel answer of /d/take.mp3 becomes /d/take.mp3.wav, and "take.mp3 (1).wav"
  // when that is taken. An answer without a folder part is kept as it is.
  fs::path final_path = chosen;
  if (!folder.empty()) {
    const std::string fixed = safe_name(chosen.filename().string(), ext);
    final_path = folder / fixed;
    if (final_path != chosen && occupied(final_path)) final_path = non_colliding(folder, fixed);
  }
  // True just when the path is the very one the panel answered. A place picked by "auto", or a
  // name changed above, gives an unconfirmed token.
  const bool confirmed = asked && final_path == chosen;

  const std::string dir_text = text_of(folder);
  if (asked && !dir_text.empty()) remember_dir(folder);
  const std::string token = mint(final_path, confirmed);
  Json out = Json::object();
  out["asked"] = asked;
  out["dir"] = dir_text;
  out["name"] = text_of(final_path.filename());
  out["ok"] = true;
  out["path"] = text_of(final_path);
  out["token"] = token;
  return core::dump_compact(out);
}

}  // namespace marlow::exports
