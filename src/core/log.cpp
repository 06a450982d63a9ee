#include "core/log.hpp"

#include <cstdlib>
#include <mutex>

#include "core/text.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace marlow::core {
namespace {

struct Logger {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  std::filesystem::path file;

  Logger() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::logger>("marlow", err);
    logger->set_pattern("[%Y-%m-%d][%H:%M:%S]%v");
    logger->set_level(spdlog::level::trace);
    // Every record from info up reaches the file as it is written: a crash must not take the
    // lines that explain it.
    logger->flush_on(spdlog::level::info);
  }
};

Logger& instance() {
  static Logger* l = new Logger();  // lives until exit: records can be written from exit hooks
  return *l;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

spdlog::level::level_enum to_spd(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

Level file_log_level() {
  const char* v = std::getenv(LOG_LEVEL_ENV);
  if (!v) return Level::Info;
  const std::string word = ascii_lower(trim_unicode(v));
  if (word == "trace") return Level::Trace;
  if (word == "debug") return Level::Debug;
  return Level::Info;
}

bool open_log_file(const std::filesystem::path& file, std::size_t max_bytes) {
  auto& l = instance();
  std::lock_guard lock(l.mu);
  try {
    std::filesystem::create_directories(file.parent_path());
    // One previous file is kept; the log never grows past about twice max_bytes.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_bytes, 1);
    sink->set_pattern("[%Y-%m-%d][%H:%M:%S]%v");
    // Records below info (page addresses as they load, lookups) stay on standard error unless
    // someone asks for them in the file.
    const Level level = file_log_level();
    sink->set_level(to_spd(level));
    // Whatever the file takes reaches it as it is written.
    if (level < Level::Info) l.logger->flush_on(to_spd(level));
    l.logger->sinks().push_back(sink);
    l.file = file;
    return true;
  } catch (const std::exception& e) {
    l.logger->log(spdlog::level::warn, "[marlow_desktop_lib][WARN] log file {} unavailable: {}", file.string(),
                  e.what());
    return false;
  }
}

std::filesystem::path log_file_path() {
  auto& l = instance();
  std::lock_guard lock(l.mu);
  return l.file;
}

void log_line(std::string_view target, Level level, std::string_view message) {
  auto& l = instance();
  l.logger->log(to_spd(level), "[{}][{}] {}", target, level_name(level), message);
}

void flush_log() { instance().logger->flush(); }

}  // namespace marlow::core
