// The watchdog: watches the client beside it and starts it again when it
// disappears. The client ends the watchdog before an orderly exit, so a
// client that vanishes while the watchdog lives has crashed or been killed.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

#ifndef QELM2_CLIENT_NAME
#define QELM2_CLIENT_NAME "Corvane"
#endif

namespace {

std::string ReadLink(const std::string& path)
{
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Pid of a process of this user running the client program, or 0.
pid_t FindClient(const std::string& clientPath)
{
    pid_t found = 0;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return 0;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        if (ReadLink("/proc/" + std::string(e->d_name) + "/exe") == clientPath) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool Alive(pid_t pid, const std::string& clientPath)
{
    // A zombie child of ours counts as gone.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
        return false;
    // Process numbers come round again: on a busy machine the client's number
    // soon belongs to another program, which must not pass for the client.
    return ReadLink("/proc/" + std::to_string(pid) + "/exe") == clientPath;
}

pid_t StartClient(const std::string& clientPath)
{
    // Started again without waiting at the login.
    char arg0[] = QELM2_CLIENT_NAME;
    char arg1[] = "autologin";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, clientPath.c_str(), nullptr, nullptr, argv, environ) != 0)
        return 0;
    return pid;
}

// "--detach": the client's start. Starts the watchdog proper in a session of
// its own and ends at once, so that the client reaps this process and the
// watchdog outlives the client. 0, or 100 + the spawn's error.
int Detach(const std::string& self)
{
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char arg0[] = "Watch";
    char* argv[] = {arg0, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    return rc == 0 ? 0 : 100 + (rc & 0x7F);
}

} // namespace

int main(int argc, char** argv)
{
    std::string self = ReadLink("/proc/self/exe");
    if (argc > 1 && std::strcmp(argv[1], "--detach") == 0)
        return Detach(self);
    size_t slash = self.rfind('/');
    if (slash == std::string::npos)
        return 1;
    const std::string clientPath = self.substr(0, slash + 1) + QELM2_CLIENT_NAME;

    pid_t client = 0;
    if (const char* given = std::getenv("QELM2_WATCH_CLIENT")) {
        long pid = std::strtol(given, nullptr, 10);
        if (pid > 0 && ReadLink("/proc/" + std::to_string(pid) + "/exe") == clientPath) {
            client = static_cast<pid_t>(pid);
        } else if (pid > 0) {
            // The client that started us vanished before we first looked (on
            // a loaded machine our own start can take seconds): it crashed or
            // was killed, as an orderly exit ends us first. As in the loop
            // below: watch another copy, else start the client again.
            client = FindClient(clientPath);
            if (!client)
                client = StartClient(clientPath);
            if (!client)
                return 1;
        }
    }
    // Started without a client named: one must show up soon; otherwise there is nothing to watch.
    for (int i = 0; i < 100 && !client; ++i) {
        client = FindClient(clientPath);
        if (!client)
            ::usleep(100 * 1000);
    }
    if (!client)
        return 0;

    for (;;) {
        ::usleep(500 * 1000);
        if (Alive(client, clientPath))
            continue;
        // Another copy may already have been started (by hand): watch that one.
        pid_t other = FindClient(clientPath);
        client = other ? other : StartClient(clientPath);
        if (!client)
            return 1;
    }
}
