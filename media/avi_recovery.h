// The start's recovery of AVI record files a crash or power cut left as
// "*.avi.tmp": each is finished as its writer would have finished it (its
// index and header made from the chunks it holds, avi::AviCutFile) and named
// without ".tmp", so that the record search lists it and the player plays
// it to its end. A file that cannot be finished is named in the log and
// left as it is, never removed.
#pragma once

#include <cstdint>
#include <string>

namespace avirecovery {

struct CutFileResult {
    bool wasFinished = false;   // its writer had finished it; only its name is missing
    uint32_t videoFrames = 0;
    uint32_t audioChunks = 0;
};

// Finishes in place the AVI record file open read-write at fd: the file is
// cut after its last whole chunk and the index and the finished header are
// written. False, with the reason in *why, for a file that is not one of the
// writer's or holds no whole picture; it is then left untouched.
bool FinishCutFile(int fd, CutFileResult* result, std::string* why);

// Finishes (or only names) every "*.avi.tmp" below folder, at most depth
// folders down, links followed only inside folder. Returns the files that
// got their name.
int RecoverTempFiles(const std::string& folder, int depth);

} // namespace avirecovery
