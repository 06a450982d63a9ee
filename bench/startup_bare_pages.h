// The pages the bare start-up window serves on its own "marlow" scheme (generated at build time
// from ui/).
#pragma once
#include <stddef.h>

typedef struct {
  const char* path;  // below the origin: "/index.html"
  const char* type;
  const unsigned char* data;
  size_t size;
} BarePage;

extern const BarePage BARE_PAGES[];
extern const size_t BARE_PAGE_COUNT;
