#pragma once

#include <cstddef>

namespace corvapatch {

// Makes the whole pages of [start, start + length) present and writable before they are first written, so
// that the writer does not stop in the kernel at every fresh page: done on another thread while the writer is
// busy elsewhere, it takes the cost of clearing them off the writer's path. The contents do not change. Does
// nothing where the kernel cannot do it (before Linux 5.14).
void PrefaultPages(const void *start, size_t length);

} // namespace corvapatch
