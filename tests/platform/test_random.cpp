// The process's random source: hex of the asked length and case, and no
// repeats across threads.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Checks the random hex source in two ways: single calls for the length and digit set of the
// result, then eight threads at once for uniqueness. Each byte yields two digits, so 16 bytes give
// 32.
TEST(Random, HexHasTheAskedLengthAndCase)
{
    struct Case {
        std::size_t bytes;
        qelm::HexCase letters;
        const char* digits;
    };
    for (const Case& c : {Case{16, qelm::HexCase::Upper, "0123456789ABCDEF"},
                          Case{8, qelm::HexCase::Lower, "0123456789abcdef"}, Case{0, qelm::HexCase::Upper, ""}}) {
        const std::string hex = qelm::RandomHex(c.bytes, c.letters);
        EXPECT_EQ(hex.size(), 2 * c.bytes);
        EXPECT_EQ(hex.find_first_not_of(c.digits), std::string::npos) << hex;
    }
}

TEST(Random, NoncesFromManyThreadsNeverRepeat)
{
    std::mutex mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                const std::string n = qelm::RandomHex(16, qelm::HexCase::Upper);
                // The value is drawn before the lock, so threads can overlap inside RandomHex;
                // only the set is serialized.
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(n);
            }
        });
    for (auto& t : threads)
        t.join();
    // A repeat would collapse in the set and leave fewer than 8 * 1000 entries.
    EXPECT_EQ(seen.size(), 8000u);
}
