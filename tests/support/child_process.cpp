/*
 * Starts a helper with fork and exec, its standard input and output joined to two pipes, and reaps
 * it. A caller reads its output line by line, then ends it by closing its input or by SIGTERM;
 * both ways meet in one timed wait that falls back to SIGKILL. The reaped result stays in status,
 * where 128 plus the signal number marks a death by signal, so later calls and the destructor
 * don't wait for the pid again.
 */
#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"
#include "waits.h"

std::string helper_path(const std::string &name) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

child_process::child_process(const std::string &path, const std::vector<std::string> &args) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper: holding the write end of its
    // own input, it would never see end of input. The copies dup2 makes lose the flag and survive
    // the exec.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(path.c_str(), argv.data());
        // _exit skips the exit handlers and buffered output inherited from the parent.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child = in[1];
    from_child = out[0];
    if (pid < 0) {
        close_fd(to_child);
        close_fd(from_child);
    }
}

child_process::~child_process() {
    if (pid > 0 && status == -1) finish();
    close_fd(to_child);
    close_fd(from_child);
}

std::string child_process::read_line(int timeout_ms) {
    std::string line;
    const int64_t end = mono_now_ms() + timeout_ms;
    while (from_child >= 0) {
        if (!wait_readable(from_child, end)) return "";
        char c;
        // One byte at a time, so that nothing past the line feed is taken from the next call.
        ssize_t n = read(from_child, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        if (c == '\n') return line;
        line.push_back(c);
    }
    return "";
}

int child_process::wait_exit(int timeout_ms) {
    int st = 0;
    pid_t r = 0;
    int err = 0;
    eventually(
        [&] {
            r = waitpid(pid, &st, WNOHANG);
            err = errno;
            return r == pid || (r < 0 && err != EINTR);
        },
        timeout_ms);
    if (r == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return WIFEXITED(st) ? status : -1;
    }
    if (r < 0 && err != EINTR) return -1;
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    status = 128 + SIGKILL;
    return -1;
}

int child_process::finish(int timeout_ms) {
    if (pid <= 0) return -1;
    if (status != -1) return status < 128 ? status : -1;
    close_fd(to_child);
    return wait_exit(timeout_ms);
}

int child_process::terminate(int timeout_ms) {
    if (pid <= 0) return -1;
    if (status != -1) return status < 128 ? status : -1;
    kill(pid, SIGTERM);
    return wait_exit(timeout_ms);
}
