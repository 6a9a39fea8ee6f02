// What the relay service's login guard knows, in the form it is kept in a
// file between runs of the program: without it, right after a start every
// guessing address is as fresh as a user's own and a user waits with them.
// No I/O here (the transport reads and writes the file), so the fuzzer
// links it alone.
//
// Little-endian, fixed-size records; times are ages in ms before the save.
// | Part        | Bytes | Fields                                          | Taken when                        |
// |-------------|-------|-------------------------------------------------|-----------------------------------|
// | head        | 40    | "QLGS", version 1, seed (8), saved at (8, wall  | magic and version match; counts   |
// |             |       |  clock ms), addresses, names, good pairs (4     |  within the limits and the file   |
// |             |       |  each), 0 (4)                                    |  exactly head + records long      |
// | address     | 32    | key (8), failures (4), waits (4: not 0 once it  | key not 0; counts 0..kMaxCount;   |
// |             |       |  was held behind another), failure age (8),     |  ages 0..kMaxAgeMs or kNoAge      |
// |             |       |  suspect age (8: written kNoAge, not read)      |                                   |
// | name        | 152   | key (8), failures (4), 0 (4), failure age (8),  | as an address; a ring entry has   |
// |             |       |  kRing × (address key (8), age (8))             |  key 0 if and only if age kNoAge  |
// | good pair   | 16    | key (8), age (8)                                | key not 0; age 0..kMaxAgeMs       |
// Anything else is refused whole: the guard then starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelm::ts::net {

struct GuardState {
    static constexpr int kRing = 8;
    static constexpr int64_t kNoAge = -1;           // never (no failure, not suspect, an empty ring entry)
    static constexpr int64_t kMaxAgeMs = 1ll << 40; // about 35 years
    static constexpr int32_t kMaxCount = 1 << 20;

    struct Addr {
        uint64_t key = 0;
        int32_t failures = 0;
        int32_t waits = 0; // not 0: held behind another once
        int64_t failureAgeMs = kNoAge;
        int64_t suspectAgeMs = kNoAge; // an earlier program's; not read
    };
    struct Recent {
        uint64_t addr = 0;
        int64_t ageMs = kNoAge;
    };
    struct Name {
        uint64_t key = 0;
        int32_t failures = 0;
        int64_t failureAgeMs = kNoAge;
        Recent recent[kRing];
    };
    struct Good {
        uint64_t key = 0;
        int64_t ageMs = 0;
    };

    uint64_t seed = 0;       // the guard's key seed: the keys are hashed with it
    int64_t savedWallMs = 0; // the wall clock at the save (ages count back from it)
    std::vector<Addr> addrs;
    std::vector<Name> names;
    std::vector<Good> good;
};

std::string EncodeGuardState(const GuardState& s);

// At most maxEntries records of each kind; why says what was wrong.
std::optional<GuardState> DecodeGuardState(std::string_view bytes, std::size_t maxEntries, std::string* why = nullptr);

} // namespace qelm::ts::net
