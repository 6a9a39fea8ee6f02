// Real media made and checked by ffmpeg and ffprobe, for tests of what the
// program copies, cuts or records.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qelmtest {

// A real H.264 clip of `seconds` at 10 frames a second, a key frame a second.
inline bool MakeClip(const std::string& path, int seconds)
{
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t " +
                            std::to_string(seconds) + " -g 10 -c:v libx264 -pix_fmt yuv420p '" + path + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(path);
}

// The container's duration in seconds as ffprobe reads it; -1 when it cannot.
inline double ProbeDuration(const std::string& path)
{
    const std::string cmd = "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[128] = {};
    const bool got = fgets(buf, sizeof buf, p) != nullptr;
    const int rc = pclose(p);
    return got && rc == 0 ? std::atof(buf) : -1;
}

} // namespace qelmtest
