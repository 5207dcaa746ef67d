#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "output.h"

namespace kelvarin {

namespace {

std::string named(const std::string &what, const std::string &path) {
    return what + " '" + printable(path) + "'";
}

std::string mode_text(mode_t mode) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

const char *kind(mode_t mode) {
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() {
        if (fd >= 0) close(fd);
    }
};

// Opens PATH for reading, never waiting on a pipe or taking a terminal, and
// says why it is no small regular file; "" when it is one.
std::string open_small(const std::string &path, const std::string &what, fd_holder &f,
                       struct stat &st) {
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0 || fstat(f.fd, &st) != 0)
        return "cannot read " + named(what, path) + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode))
        return named(what, path) + " is " + kind(st.st_mode) + ", not a regular file";
    if (static_cast<unsigned long long>(st.st_size) > kMaxFileSize)
        return named(what, path) + " is larger than 1 MiB";
    return "";
}

// What makes a secret's file or folder untrustworthy: another owner than
// this user or root, or a group or others that may change it.
std::string trust_problem(const std::string &path, const std::string &what, const struct stat &st,
                          const char *fix) {
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0)
        return named(what, path) + " belongs to uid " + std::to_string(st.st_uid) +
               ", not to you (uid " + std::to_string(me) + ") or root: refusing it";
    const bool group = st.st_mode & S_IWGRP, others = st.st_mode & S_IWOTH;
    if (group || others)
        return named(what, path) + " can be changed by " +
               (group && others ? "its group and others"
                : group         ? "its group"
                                : "others") +
               " (mode " + mode_text(st.st_mode) + "): refusing it; chmod " + fix + " it";
    return "";
}

void warn_if_readable(const std::string &path, const std::string &what, const struct stat &st,
                      const char *fix) {
    if (st.st_mode & S_IROTH)
        fprintf(stderr, "kelvarin: warning: %s can be read by others (mode %s); chmod %s it\n",
                named(what, path).c_str(), mode_text(st.st_mode).c_str(), fix);
}

}  // namespace

std::string small_file_problem(const std::string &path, const std::string &what) {
    fd_holder f;
    struct stat st {};
    return open_small(path, what, f, st);
}

std::string read_secret_file(const std::string &path, const std::string &what, bool private_read) {
    fd_holder f;
    struct stat st {};
    std::string problem = open_small(path, what, f, st);
    if (problem.empty()) problem = trust_problem(path, what, st, "600");
    if (!problem.empty()) fail(problem);
    if (private_read) warn_if_readable(path, what, st, "600");
    // One byte more than its size, to see it grow: the buffer is never
    // reallocated, so no copy of the secret is left behind.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    int err = 0;
    while (got < text.size()) {
        const ssize_t n = read(f.fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (err != 0 || got == text.size()) {
        explicit_bzero(text.data(), text.size());
        fail(err != 0 ? "cannot read " + named(what, path) + ": " + strerror(err)
                      : named(what, path) + " changed while it was read");
    }
    text.resize(got);
    return text;
}

void secret_folder(const std::string &path, const std::string &what) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !make_folders(path))
            fail("cannot create " + named(what, path) + ": " + strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode))
        fail(named(what, path) + " is " + kind(st.st_mode) + ", not a folder");
    const std::string problem = trust_problem(path, what, st, "700");
    if (!problem.empty()) fail(problem);
    warn_if_readable(path, what, st, "700");
}

bool make_folders(const std::string &path) {
    // One level at a time; a parent that cannot be made shows in the last
    // mkdir's error.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        (void)mkdir(path.substr(0, at).c_str(), 0700);
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace kelvarin
