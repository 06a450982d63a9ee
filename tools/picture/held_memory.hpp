// The picture tools allocate and free the same large buffers for every frame: decoded frames,
// Leptonica's copies of each picture Tesseract reads, the letter search's planes. glibc hands
// blocks that large straight back to the kernel (mmap below its adaptive threshold, the heap's
// top trimmed past 128 KiB), so every frame paid again for the pages to be mapped and cleared: a
// profile of pixelprobe put a quarter of its CPU time in page faults and the kernel's clearing.
// Called first thing in main (before any thread starts), this keeps blocks up to 32 MiB in the
// heap and lets up to 256 MiB of freed heap stay mapped for the next frame; the peak size of the
// process stays what it was, since the same buffers are reused rather than added to.
//
// All threads share one heap (glibc's arena): the tools run each frame's searches on threads of
// their own, and with an arena per thread every arena kept what its busiest search had freed (the
// letter search's region lists, tens of megabytes a plane), so the process held the sum of those
// instead of what the searches in flight use at once: pixelprobe on 20 s of 1080p peaked at 1,033
// MiB, against 577 MiB with one arena and no more CPU.
#pragma once

#include <malloc.h>

namespace marlow::picture {

inline constexpr int HELD_BLOCK_MAX = 32 << 20;  // glibc's largest threshold on 64-bit systems
inline constexpr int HELD_FREE_MAX = 256 << 20;
inline constexpr int HELD_ARENAS = 1;

// camwatch's sampled face searches make and free their levels' planes on every core at once, small
// blocks each: there one arena for all threads had them wait on its lock (a tenth more CPU on a
// minute of talking head), so it keeps glibc's arenas per thread and only holds the freed memory
// (a fifth fewer page faults and some 3 % less CPU, the peak some 10 MiB higher).
enum class Arenas { One, PerThread };

inline void hold_freed_memory(Arenas arenas = Arenas::One) {
  if (arenas == Arenas::One) ::mallopt(M_ARENA_MAX, HELD_ARENAS);
  ::mallopt(M_MMAP_THRESHOLD, HELD_BLOCK_MAX);
  ::mallopt(M_TRIM_THRESHOLD, HELD_FREE_MAX);
}

}  // namespace marlow::picture
