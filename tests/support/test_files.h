// Reading back what the program under test wrote: whole files, and the
// calls of the stand-ins' journal.
#pragma once

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qelmtest {

// The bytes of a file; empty when it is missing.
inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A file of `size` bytes that only this seed gives.
inline void WriteRandom(const std::string& path, size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = char(rng());
    std::ofstream(path, std::ios::binary) << data;
}

// The journal's calls whose name starts with one of prefixes, without their
// results (the stand-ins' ids are their own).
inline std::vector<std::string> JournalCalls(const std::string& path, const std::vector<std::string>& prefixes)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "call\t") != 0)
            continue;
        std::string rest = line.substr(5);
        for (const std::string& p : prefixes)
            if (rest.compare(0, p.size(), p) == 0) {
                out.push_back(rest.substr(0, rest.rfind('\t')));
                break;
            }
    }
    return out;
}

} // namespace qelmtest
