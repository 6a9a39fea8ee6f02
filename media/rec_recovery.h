// The start's recovery of the recordings a crash or power cut cut short:
// every folder a recording is written to is looked through, and each ".tmp"
// record file in it is finished (MP4: CMP4Writer::RecoverTempFiles, AVI:
// avirecovery::RecoverTempFiles) and named, before anything records again.
#pragma once

#include <string>
#include <vector>

// A folder recordings are written below, and how many folders down.
struct RecordingFolder {
    std::string path;
    int depth;
    bool plans; // a plan's storage: MP4 recordings too
};

// Each storage of each plan (RecordRootFolder, the recorder's own rule),
// then the manual recordings' folders: each user's save folder and the
// program's Video. Each folder once.
std::vector<RecordingFolder> RecordingFolders();

// Recovers every folder of RecordingFolders; one log line per folder where
// something was finished, with the files of each container. Returns the
// files finished.
int RecoverInterruptedRecordings();
