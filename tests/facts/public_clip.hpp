// A one-second lavfi clip (64x48 test picture, 440 Hz tone) served at
// http://media.example.com:<port>/clip.mp4 by a loopback server that the connect map makes the
// program's fetch take for a public host; every other path answers 404.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/loopback_http.hpp"
#include "support/testkit.hpp"

namespace marlow::facts_test {

class PublicClip {
 public:
  PublicClip()
      : server_([this](const testkit::SeenRequest& req, testkit::HttpConnection& c) {
          if (req.target == "/clip.mp4")
            return (void)c.respond(200, {{"Content-Length", std::to_string(clip_.size())}}, clip_);
          c.respond(404, {{"Content-Length", "0"}}, "");
        }) {
    const auto file = dir_.path() / "clip.mp4";
    const auto made = testkit::run_ffmpeg(
        {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=1", "-shortest", "-pix_fmt", "yuv420p", file.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    clip_ = testkit::read_file(file);
    port_ = std::to_string(server_.port());
    map_.emplace("MARLOW_TEST_CONNECT_TO", "media.example.com:" + port_ + ":127.0.0.1:" + port_);
  }

  // Whether ffmpeg made the clip; a test stops at once when it did not.
  bool made() const { return !clip_.empty(); }
  const std::string& port() const { return port_; }
  std::string url() const { return "http://media.example.com:" + port_ + "/clip.mp4"; }

 private:
  testkit::TempDir dir_;
  std::string clip_;  // set before the first request can come: the test asks only after construction
  testkit::LoopbackHttp server_;
  std::string port_;
  std::optional<testkit::ScopedEnv> map_;
};

}  // namespace marlow::facts_test
