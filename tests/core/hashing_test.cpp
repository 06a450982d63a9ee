/*
 * Checks the digests of strings against published vectors, then the file hasher against the string
 * hasher and the system's sha256sum. The file tests also cover progress reports, stopping early
 * and a missing file.
 */
#include <gtest/gtest.h>

#include "core/hashing.hpp"
#include "support/testkit.hpp"

using namespace marlow;

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha1, KnownVectors) {
  EXPECT_EQ(core::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(core::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha256, FileHasherMatchesSha256sumAcrossReadBoundaries) {
  testkit::TempDir dir;
  // Just over two read buffers, with a pattern that differs in every block.
  std::string bytes;
  // The shift changes the pattern every 512 bytes, so blocks that are skipped, repeated or swapped
  // would change the digest.
  for (int i = 0; i < (2 << 20) + 12345; ++i) bytes.push_back(static_cast<char>((i * 131) ^ (i >> 9)));
  auto path = dir / "blob.bin";
  testkit::write_file(path, bytes);
  auto r = core::sha256_file_hex(path);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, core::sha256_hex(bytes));
  auto sum = testkit::run({"sha256sum", path.string()});
  // The tool prints the file name after the digest, so only the 64 hex digits are compared.
  EXPECT_EQ(sum.out.substr(0, 64), *r);
}

TEST(Sha256, FileHasherReportsProgressStopAndMissingFile) {
  testkit::TempDir dir;
  testkit::write_file(dir / "f", std::string(3 << 20, 'x'));
  std::uint64_t last = 0;
  // The callback gets the bytes hashed so far and stops the run by returning false. At 1048576 the
  // comparison fails, so last keeps that count although the file holds 3 MiB.
  auto stopped = core::sha256_file_hex(dir / "f", [&](std::uint64_t n) {
    last = n;
    return n < (1 << 20);
  });
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "stopped");
  EXPECT_EQ(last, 1u << 20);
  auto missing = core::sha256_file_hex(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos);
}
