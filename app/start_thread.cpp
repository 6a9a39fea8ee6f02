// Watchdog start: log lines as operators search for them.
#include "app/start_thread.h"

#include "core/helpers.h"
#include "core/log.h"
#include "platform/message.h"

#include <unistd.h>

#include <climits>
#include <string>

int CStartThread::Run()
{
    // Only our own watchdog counts: another install's (or another test
    // copy's) watches another client.
    if (IsOwnProcessRunning(kWatchName)) {
        // text as the system gives it
        WriteLog(kLogInfo, "watch is running.");
    } else {
        char self[PATH_MAX] = {};
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            path.resize(slash + 1);
            path += kWatchName;
            // text as the system gives it
            WriteLog(kLogInfo, "start watch: %s.", path.c_str());
            int err = StartProgramHidden(path.c_str());
            if (err == 0)
                // text as the system gives it
                WriteLog(kLogInfo, "start watch success.");
            else
                // text as the system gives it
                WriteLog(kLogInfo, "start watch failed, error=%d. ", err);
        }
    }
    ::PostMessage(m_hOwner, WM_START_THREAD_DONE, 0, 0);
    return 1;
}
