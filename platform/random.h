// The process's one source of unpredictable bytes: login and digest nonces,
// message ids. It is the kernel's generator (getrandom), seeded by the kernel
// once and safe from every thread; nothing is built or opened per call, so a
// nonce costs one system call.
#pragma once

#include <cstddef>
#include <string>

namespace qelm {

// Fills out with n unpredictable bytes. Never falls back to a guessable
// source: a process that cannot get them ends with a message.
void RandomBytes(void* out, std::size_t n);

// n unpredictable bytes as 2n hex digits.
enum class HexCase { Upper, Lower };
std::string RandomHex(std::size_t n, HexCase letters);

} // namespace qelm
