// curl as the peer of the request benches: every request of a run (method, URL, JSON body, the
// bench's bearer token, "Connection: close") kept in one config file, so that one curl sends them
// all with a connection per request, as our side does.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "bench_runner.hpp"
#include "core/child.hpp"
#include "core/json.hpp"
#include "core/temp_dir.hpp"

namespace marlow::bench {

class CurlRequests {
 public:
  // The config file lives in a temporary folder named after `stem`; error() tells when it could not be made.
  explicit CurlRequests(const std::string& stem) {
    auto dir = core::make_temp_subdir(stem);
    if (!dir) {
      error_ = dir.error();
      return;
    }
    dir_ = *dir;
    config_ = (dir_ / "requests.curl").string();
    out_.open(config_);
    if (!out_) error_ = "cannot write " + config_;
  }
  ~CurlRequests() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CurlRequests(const CurlRequests&) = delete;
  CurlRequests& operator=(const CurlRequests&) = delete;

  const std::string& error() const { return error_; }

  // A request to `base` + `path`.
  void add(std::string_view method, std::string_view base, std::string_view path, const core::Json& body) {
    if (count_++ != 0) out_ << "next\n";  // between requests only: one after the last is an empty request
    out_ << "url = \"" << base << path << "\"\nrequest = " << method << "\n"
         << "header = \"content-type: application/json\"\nheader = \"Authorization: Bearer bench-token\"\n"
         << "header = \"Connection: close\"\n"
         << "data-binary = " << core::dump_compact(core::Json(core::dump_compact(body))) << "\n"
         << "output = /dev/null\n";
  }

  // The peer's side of the pair: one curl through every request added (the file is closed first).
  Side side() {
    out_.close();
    return Side{"curl", [config = config_] {
                  core::Command cmd{.program = "curl", .args = {"-s", "-f", "-K", config}};
                  cmd.stdin_mode = core::Stdio::Null;
                  cmd.stdout_mode = core::Stdio::Null;
                  cmd.stderr_mode = core::Stdio::Null;
                  auto child = core::spawn(cmd);
                  if (!child) return false;
                  auto status = child->wait();
                  return status && status->success();
                }};
  }

 private:
  std::filesystem::path dir_;
  std::string config_;
  std::ofstream out_;
  std::size_t count_ = 0;
  std::string error_;
};

}  // namespace marlow::bench
