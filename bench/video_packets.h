// The video packets ffprobe counts in a record file (0 when it counts none).
#pragma once

#include <cstdio>
#include <string>

inline long CountVideoPackets(const std::string& file)
{
    const std::string cmd = "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                            "-of csv=p=0 '" + file + "' 2>/dev/null";
    long n = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (fscanf(p, "%ld", &n) != 1)
            n = 0;
        pclose(p);
    }
    return n;
}
