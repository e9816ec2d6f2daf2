// Bytes from the kernel's random source, for the launch's page token and the media server's secret.
#pragma once

#include <cstddef>

// Fills `bytes` with `count` random bytes (getrandom, retried when interrupted); false when the
// kernel's source cannot be read.
bool fillRandomBytes(unsigned char* bytes, size_t count);
