// The updater's signature check against signatures minisign itself makes, with keys made for
// the run: only the configured key's prehashed signature over exactly this file, with its
// trusted comment intact, passes; everything else is refused before anything is unpacked.
#include "account/update_signature.hpp"

#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/testkit.hpp"
#include "tests/account/update_fixture.hpp"

namespace marlow {
namespace {
namespace fs = std::filesystem;
using update_test::Keys;

// Decodes a base64 .minisig, changes its text, encodes it again.
std::string edited(const std::string& b64, const std::function<void(std::string&)>& edit) {
  // The decode result is dereferenced unchecked, so `b64` must be valid base64. The edit may
  // change the length of the text, since it is encoded afresh afterwards.
  std::string text = *core::base64_decode(b64);
  edit(text);
  return core::base64_encode(text);
}

// The signature line's raw bytes changed by `edit` (algorithm 0-1, key id 2-9, signature 10-73).
std::string with_sig_bytes(const std::string& b64, const std::function<void(std::string&)>& edit) {
  // The base64 is nested: the outer layer holds the whole text, and its second line is base64
  // again. `a` is the index just after the first newline and `b` the newline that ends that line,
  // so only this line is swapped, even when `edit` makes it shorter.
  return edited(b64, [&](std::string& text) {
    const auto a = text.find('\n') + 1, b = text.find('\n', a);
    std::string raw = *core::base64_decode(text.substr(a, b - a));
    edit(raw);
    text.replace(a, b - a, core::base64_encode(raw));
  });
}

TEST(UpdateSignature, OnlyTheKeysPrehashedSignatureOverThisFilePasses) {
  testkit::TempDir dir;
  Keys ours, other;
  const fs::path file = dir / "marlow.tar.gz", another = dir / "other.tar.gz";
  testkit::write_file(file, std::string(300'000, 'a') + "release");
  testkit::write_file(another, "another file");
  const std::string key = ours.pubkey();
  const std::string good = ours.sign(file);

  struct Row {
    const char* what;
    std::string key, signature;
    fs::path file;
    const char* refusal;  // empty: passes
  };
  const std::string other_sig = other.sign(file);
  // Another key's signature wearing our key id: the id check passes, the signature must not.
  std::string our_id;
  (void)with_sig_bytes(good, [&](std::string& raw) { our_id = raw.substr(2, 8); });
  // The 8 id bytes go over the 8 at offset 2, so the 64 signature bytes after them keep their
  // place and still come from the other key.
  const std::string other_with_our_id = with_sig_bytes(other_sig, [&](std::string& raw) { raw.replace(2, 8, our_id); });
  // Byte 5 lies in the key id and byte 40 in the signature, so flipping one bit gives two
  // different refusals. `resize(40)` leaves 40 of the 74 raw bytes. MARLOW is as long as the six
  // letters it replaces, so the trusted comment changes in content but not in length.
  const Row rows[] = {
      {"good", key, good, file, ""},
      {"signature of another file", key, ours.sign(another), file, "does not match"},
      {"another key", key, other_sig, file, "another key"},
      {"another key under our key id", key, other_with_our_id, file, "does not match"},
      {"our signature, another key id", key, with_sig_bytes(good, [](std::string& r) { r[5] ^= 1; }), file,
       "another key"},
      {"flipped signature byte", key, with_sig_bytes(good, [](std::string& r) { r[40] ^= 1; }), file, "does not match"},
      {"altered trusted comment", key,
       edited(good, [](std::string& t) { t.replace(t.find("marlow release"), 6, "MARLOW"); }), file, "trusted comment"},
      {"legacy (not prehashed)", key, ours.sign(file, true), file, "legacy"},
      {"truncated", key, edited(good, [](std::string& t) { t.resize(t.size() / 2); }), file,
       "not a minisign signature"},
      {"base64 garbage", key, "!!!! not base64 ****", file, "not base64"},
      {"empty signature", key, "", file, "not a minisign signature"},
      {"a huge signature", key, std::string(1 << 20, 'A'), file, "too long"},
      {"extra lines", key, edited(good, [](std::string& t) { t += "more\n"; }), file, "more than four lines"},
      {"the signature line cut short", key, with_sig_bytes(good, [](std::string& r) { r.resize(40); }), file,
       "malformed"},
      {"empty key", "", good, file, "no update key is built in"},
      {"blank key", " \n", good, file, "no update key is built in"},
      {"unset placeholder key", "UNSET-UPDATE-PUBLIC-KEY", good, file, "not base64"},
      {"key of another kind",
       core::base64_encode("untrusted comment: x\n" + core::base64_encode(std::string(42, 'Z')) + "\n"), good, file,
       "not an Ed25519 key"},
      {"key with a newline in its comment only", core::base64_encode("untrusted comment: a\n"), good, file,
       "not a minisign public key"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto st = update_signature::verify_file(r.key, r.signature, r.file);
    // An empty `refusal` has the terminating zero as its first character, which marks a row that
    // must pass. For the others the text is a fragment of the error, so a row pins why it was
    // refused and not just that it was.
    if (!*r.refusal) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(r.refusal), std::string::npos) << st.error();
    }
  }
}

TEST(UpdateSignature, AFlippedByteOfTheFileIsRefused) {
  testkit::TempDir dir;
  Keys keys;
  const fs::path file = dir / "a.tar.gz";
  std::string bytes(100'000, 'x');
  testkit::write_file(file, bytes);
  const std::string sig = keys.sign(file);
  // First, middle and last byte: 0, 50000 and 99999 for this size. Each pass starts from a fresh
  // copy of `bytes`, so a single bit differs from the signed file.
  for (std::size_t at : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    std::string flipped = bytes;
    flipped[at] ^= 0x01;
    testkit::write_file(file, flipped);
    auto st = update_signature::verify_file(keys.pubkey(), sig, file);
    ASSERT_FALSE(st) << at;
    EXPECT_NE(st.error().find("does not match"), std::string::npos) << st.error();
  }
  testkit::write_file(file, bytes + "!");  // one byte more
  EXPECT_FALSE(update_signature::verify_file(keys.pubkey(), sig, file));
  // The signed bytes put back under the same path pass again, which ties the refusals above to the
  // content and not to the path, the key or the signature.
  testkit::write_file(file, bytes);
  EXPECT_TRUE(update_signature::verify_file(keys.pubkey(), sig, file));
}

TEST(UpdateSignature, OnlyARegularFileIsRead) {
  testkit::TempDir dir;
  Keys keys;
  const fs::path file = dir / "a.tar.gz";
  testkit::write_file(file, "release");
  const std::string sig = keys.sign(file);
  // The control: file, key and signature are good together, so a refusal below comes from the path
  // alone.
  ASSERT_TRUE(update_signature::verify_file(keys.pubkey(), sig, file));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(file, dir / "link");
  fs::create_directory_symlink(dir.path(), dir / "dirlink");
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so neither
  // may be opened and read like a plain file. `link` leads to the correctly signed file, so only
  // its being a link can refuse it.
  const fs::path hostile[] = {dir / "fifo", dir / "folder",        dir / "link",     dir / "missing",
                              "/dev/zero",  dir / "-leading-dash", dir / "new\nline"};
  for (const auto& p : hostile) {
    SCOPED_TRACE(p.string());
    EXPECT_FALSE(update_signature::verify_file(keys.pubkey(), sig, p));  // returns, never blocks on a FIFO
  }
  // A link in a folder component is followed (it is the caller's folder), a link as the file is not.
  EXPECT_TRUE(update_signature::verify_file(keys.pubkey(), sig, dir / "dirlink" / "a.tar.gz"));
}

}  // namespace
}  // namespace marlow
