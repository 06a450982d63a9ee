// The sound pass's source upload as a one-shot command for sound_upload.sh: the file streamed by
// the same opening, body and sender the pass uses (the signed-link PUT, or the form POST with
// its head and tail around the file), to a loopback sink. Prints nothing; exits 0 when the sink
// answered 2xx. The link rule is left out: a bench build has no storage host to point at.
#include <cstdio>
#include <string>

#include "studio/sound_client.hpp"
#include "studio/sound_upload.hpp"

using namespace marlow;

namespace {

int upload(const std::string& mode, const std::string& path, const std::string& url) {
  auto file = studio::open_source(path);
  if (!file) {
    std::fprintf(stderr, "sound_upload_tool: %s\n", file.error().message.c_str());
    return 1;
  }
  auto request = studio::client(studio::UPLOAD_CALL_S);
  if (!request) return 1;
  request->url = url;
  std::string head, tail;
  if (mode == "put") {
    request->method = "PUT";
    request->headers.emplace_back("content-type", "video/mp4");
  } else {
    const std::string boundary = studio::fresh_upload_boundary();
    request->method = "POST";
    request->headers.emplace_back("content-type", "multipart/form-data; boundary=" + boundary);
    head = studio::multipart_head(boundary, {{"filename", "big.bin"}, {"project", "1"}}, "file", "big.bin");
    tail = studio::multipart_tail(boundary);
  }
  auto fault = std::make_shared<studio::SourceBodyFault>();
  request->body_source = studio::source_body(*file, std::move(head), std::move(tail), fault);
  auto sent = studio::send(*request, "sink", request->body_source->length);
  if (!sent || !sent->success() || !fault->text.empty()) {
    std::fprintf(stderr, "sound_upload_tool: %s\n",
                 !fault->text.empty() ? fault->text.c_str()
                 : !sent              ? sent.error().message.c_str()
                                      : ("HTTP " + std::to_string(sent->status)).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "put" || mode == "form") && argc == 4) return upload(mode, argv[2], argv[3]);
  std::fprintf(stderr, "usage: sound_upload_tool put|form FILE URL\n");
  return 2;
}
