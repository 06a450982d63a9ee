// The machine profile: the memory present, its rounding for show, the floor and the log line.
#include <unistd.h>

#include <gtest/gtest.h>

#include "account/machine.hpp"

using namespace marlow;
using machine::GIB;

TEST(MachineProfile, SizesAgainstTheFloor) {
  struct Case {
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint64_t> gb;
    bool below;
  };
  const std::vector<Case> cases = {
      {17179869184ull, 16, false},      // 16 GiB exactly
      {17179869183ull, 16, true},       // one byte short: rounds to 16, still below
      {8589934592ull, 8, true},         // 8 GiB
      {8ull * GIB + GIB / 2, 9, true},  // 8.5 GiB rounds up
      {8ull * GIB + GIB / 2 - 1, 8, true},
      {64ull * GIB, 64, false},
      {0, std::nullopt, false},  // unreadable
      {std::nullopt, std::nullopt, false},
      {UINT64_MAX, UINT64_MAX / GIB + 1, false},
  };
  for (const auto& c : cases) {
    auto p = machine::profile_for(c.bytes);
    EXPECT_EQ(p.ram_gb, c.gb) << (c.bytes ? *c.bytes : 0);
    EXPECT_EQ(p.below_floor, c.below) << (c.bytes ? *c.bytes : 0);
    EXPECT_EQ(p.floor_gb, 16u);
  }
  EXPECT_EQ(core::dump_compact(machine::profile_for(8589934592ull).to_json()),
            R"({"ram_bytes":8589934592,"ram_gb":8,"floor_gb":16,"below_floor":true})");
  EXPECT_EQ(core::dump_compact(machine::profile_for(std::nullopt).to_json()),
            R"({"ram_bytes":null,"ram_gb":null,"floor_gb":16,"below_floor":false})");
}

TEST(MachineProfile, LogLine) {
  EXPECT_EQ(machine::log_line(machine::profile_for(32ull * GIB)), "[machine] ram_gb=32 floor_gb=16 below_floor=false");
  EXPECT_EQ(machine::log_line(machine::profile_for(std::nullopt)),
            "[machine] ram_gb=unknown floor_gb=16 below_floor=false");
}

TEST(MachineProfile, DecimalReader) {
  EXPECT_EQ(machine::parse_u64_decimal(" 17179869184\n"), 17179869184ull);
  EXPECT_EQ(machine::parse_u64_decimal("+42"), 42u);
  EXPECT_EQ(machine::parse_u64_decimal("9999999999999999999"), 9999999999999999999ull);
  for (const char* bad : {"", "+", " ", "-1", "12a", "1 2", "18446744073709551616", "0x10", "++1"})
    EXPECT_EQ(machine::parse_u64_decimal(bad), std::nullopt) << bad;
}

// A machine with 16 GB of modules as the kernel describes it: the pages present fall a little
// short of the modules (firmware's reservations), and the managed ones shorter still.
constexpr const char* ZONEINFO_16G = R"(Node 0, zone      DMA
  per-node stats
      nr_inactive_anon 5
  pages free     3840
        min      5
        spanned  4095
        present  3998
        managed  3840
        cma      0
  pagesets
    cpu: 0
              count: 0
Node 0, zone    DMA32
  pages free     10000
        spanned  1044480
        present  782288
        managed  766000
Node 0, zone   Normal
  pages free     3000000
        spanned  3407872
        present  3407872
        managed  3350000
Node 0, zone  Movable
  pages free     0
        spanned  0
        present  0
        managed  0
)";

TEST(MachineProfile, MemoryPresentInTheZonesIsComparedAsItIs) {
  // 4,194,158 pages of 4 KiB: 146 pages (584 KiB) short of 16 GiB. The floor compares what is
  // there, never a size rounded up past it.
  auto bytes = machine::installed_bytes_from_zoneinfo(ZONEINFO_16G, 4096);
  EXPECT_EQ(bytes, 4194158ull * 4096);
  EXPECT_TRUE(machine::profile_for(bytes).below_floor);
  EXPECT_EQ(machine::profile_for(bytes).ram_gb, 16u);  // shown rounded, judged exact

  struct Row {
    const char* what;
    std::uint64_t pages;
    bool below;
  };
  const Row rows[] = {
      {"15.5 GiB present (half a GiB kept by integrated graphics)", 4063232, true},
      {"16 GiB present exactly", 4194304, false},
      {"one page short of 16 GiB", 4194303, true},
      {"7.5 GiB present", 1966080, true},
      {"32 GiB present", 8388608, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string zones = "Node 0, zone Normal\n        present  " + std::to_string(r.pages) + "\n";
    auto found = machine::installed_bytes_from_zoneinfo(zones, 4096);
    EXPECT_EQ(found, r.pages * 4096);
    EXPECT_EQ(machine::profile_for(found).below_floor, r.below);
  }

  EXPECT_EQ(machine::installed_bytes_from_zoneinfo("", 4096), std::nullopt);
  EXPECT_EQ(machine::installed_bytes_from_zoneinfo("        present  x12\n", 4096), std::nullopt);
  EXPECT_EQ(machine::installed_bytes_from_zoneinfo(ZONEINFO_16G, 0), std::nullopt);
  EXPECT_EQ(machine::installed_bytes_from_zoneinfo("present 18446744073709551615\n", 4096), std::nullopt);
}

TEST(MachineProfile, ThisMachineOnceAndAsThePageSeesIt) {
  auto bytes = machine::physical_memory_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);  // whole pages, not rounded
  const auto& first = machine::profile();
  EXPECT_EQ(&first, &machine::profile());
  EXPECT_EQ(first, machine::profile_for(bytes));
  EXPECT_EQ(machine::machine_profile(), first.to_json());
}
