// The reading commands as the page calls them: the caller gate first, then the bodies of the job
// registry (start, status, cancel) and the bind of a reading to a project media, with this
// machine's folders, the media library's registered files and the program's own run.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/caller.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace marlow::platform {
class Webshell;
}

namespace marlow::readings {

inline constexpr std::string_view NOT_STARTED = "local reading: no reading was started for that file";

// The command bind after the gate: the media joins the row's waiting media (whatever its state);
// a running row, or one that ended before the file was hashed, answers "pending"; else the
// reading is bound now and a written record is announced.
core::Result<core::Json> bind_in(const std::filesystem::path& data,
                                 const std::function<void(const std::string&, const std::string&)>& announce,
                                 const std::string& project_id, const std::string& token, const std::string& media_id);

// Tells the main page that a media's facts were written from a reading, through the facts
// fills' page hook (as a "motion_facts" fill), only while main shows this build's origin.
void announce_bound(platform::Webshell& shell, const std::string& project_id, const std::string& media_id);

core::Result<core::Json> editor_reading_start(platform::Webshell& shell, const core::Caller& caller,
                                              const std::string& project_id, const std::string& token,
                                              const std::optional<bool>& force);
core::Result<core::Json> editor_reading_status(const core::Caller& caller, const std::string& project_id,
                                               const std::string& token);
core::Result<core::Json> editor_reading_cancel(const core::Caller& caller, const std::string& project_id,
                                               const std::optional<std::string>& token);
core::Result<core::Json> editor_reading_bind(platform::Webshell& shell, const core::Caller& caller,
                                             const std::string& project_id, const std::string& token,
                                             const std::string& media_id);

}  // namespace marlow::readings
