// The signed-link storage the upload tests send to: a TLS peer on 127.0.0.1 set as the upload
// target, which by default takes each body whole (hashing it) and answers 200. A test swaps
// `behaviour` to answer otherwise, and reads what came in `received`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"
#include "core/hashing.hpp"
#include "jobs/editor_multicam.hpp"
#include "support/loopback_tls.hpp"
#include "support/testkit.hpp"

namespace marlow::testkit {

// A latch the server's handler may wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(120), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One request the storage read: its head, and the body's length and SHA-256.
struct Received {
  std::string method, target, content_type, content_length, sha256;
  std::uint64_t bytes = 0;
};

class UploadStorageTest : public ::testing::Test {
 protected:
  static constexpr const char* SIGNATURE = "5ecret0f7he11nk";

  ScopedHome home;
  TemporaryCertificate cert;
  ScopedEnv trust{"MARLOW_TEST_TLS_CERT", cert.cert().string()};
  std::mutex mu;
  std::vector<Received> received;
  // What the storage does with a request whose head it has read; the default takes the body
  // and answers 200.
  std::function<void(const SeenRequest&, TlsConnection&)> behaviour = [this](auto& req, auto& conn) {
    take_body(req, conn);
    conn.respond(200);
  };
  LoopbackTls server{cert, [this](const SeenRequest& req, TlsConnection& conn) { behaviour(req, conn); }};

  void SetUp() override {
    editor_multicam::set_upload_target({"127.0.0.1", server.port(), std::string(editor_multicam::UPLOAD_PATH_PREFIX)});
  }
  void TearDown() override { editor_multicam::set_upload_target({}); }

  // A signed link to an object in the storage's upload folder.
  std::string link(const std::string& object) {
    return server.url("/brightmoss-video-uploads/media/" + object +
                      "?X-Goog-Algorithm=GOOG4&X-Goog-Signature=" + SIGNATURE);
  }

  // From now on the storage takes each body whole, opens `body_in` when one is given, then answers
  // nothing until the client hangs up.
  void take_body_then_stay_silent(Gate* body_in = nullptr) {
    behaviour = [this, body_in](const SeenRequest& req, TlsConnection& conn) {
      take_body(req, conn);
      if (body_in) body_in->open();
      while (!conn.read_some().empty()) {
      }
    };
  }

  // Reads the whole announced body, hashing it, and notes what came.
  void take_body(const SeenRequest& req, TlsConnection& conn) {
    core::Sha256 h;
    const std::string length = req.header("content-length");
    const std::uint64_t got =
        conn.read_body(std::stoull(length.empty() ? "0" : length), [&](std::string_view piece) { h.update(piece); });
    const auto d = h.finish();
    std::lock_guard lock(mu);
    received.push_back(
        {req.method, req.target, req.header("content-type"), length, core::hex_encode(d.data(), d.size()), got});
  }
};

}  // namespace marlow::testkit
