// Test children killed without warning: a recorder that prints a running
// count, one a line, and is killed with SIGKILL once the count reaches a mark.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace mp4test {

inline std::string ChildPath(const char* name = "mp4_record_child")
{
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

// Starts a child that prints a running count, one a line; kills it without
// warning once the count reaches until (or after a minute). The last count.
inline int RunUntilKilled(const std::vector<std::string>& args, int until)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return -1;
    }
    int count = 0;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < until && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        pending.append(buf, size_t(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            count = atoi(pending.substr(0, eol).c_str());
            pending.erase(0, eol + 1);
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    return count;
}

} // namespace mp4test
