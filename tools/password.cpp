#include "password.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "common.h"
#include "files.h"
#include "output.h"

namespace kelvarin {

void wipe_string(std::string &s) {
    // Grown to its capacity, which never reallocates, so that every byte is
    // the string's own.
    s.resize(s.capacity());
    explicit_bzero(s.data(), s.size());
    s.clear();
}

namespace {

// Every password comes through here: the text is the password whole, so a
// NUL byte (which the library would take as its end, an empty text as no
// password at all) or more than the server keeps is refused.
secret checked(secret pw, const std::string &source) {
    if (pw.size() > kMaxPassword)
        fail("the password from " + source + " is longer than " + std::to_string(kMaxPassword) +
             " characters");
    if (pw.holds_nul()) fail("the password from " + source + " holds a NUL byte: refusing it");
    return pw;
}

// The first line of the file, without its line end. An empty first line is
// refused: a file given is a password wanted.
secret password_from_file(const std::string &path) {
    secret whole(read_secret_file(path, "password file", true));
    const std::string source = "password file '" + printable(path) + "'";
    secret pw = checked(whole.first_line(), source);
    if (pw.empty()) fail(source + (whole.empty() ? " is empty" : " has an empty first line"));
    return pw;
}

// Echo is restored even when the user interrupts the prompt.
int g_tty_fd = -1;
termios g_tty_saved;
void restore_tty_and_die(int sig) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_tty_saved);
    signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so this takes effect on return, with the
    // default action: the process dies of the signal and its parent can see that.
    raise(sig);
}

}  // namespace

bool interactive() { return isatty(STDIN_FILENO) == 1; }

secret prompt_password(const std::string &prompt) {
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("no terminal to ask for the password on");
    termios saved;
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        fail("no terminal to ask for the password on");
    }
    g_tty_fd = fd;
    g_tty_saved = saved;
    struct sigaction sa {
    }, old_int{}, old_term{};
    sa.sa_handler = restore_tty_and_die;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
    // A prompt that cannot be shown does not stop the read.
    [[maybe_unused]] ssize_t shown = write(fd, prompt.data(), prompt.size());
    // Room for one byte more than a password may have, so that the buffer
    // never moves (leaving a copy behind) and a longer line is still seen.
    std::string text;
    text.reserve(kMaxPassword + 1);
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n')
        if (text.size() <= kMaxPassword) text.push_back(c);
    tcsetattr(fd, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_tty_fd = -1;
    close(fd);
    secret typed(std::move(text));
    if (n < 0) fail("cannot read the password from the terminal");
    return checked(std::move(typed), "the prompt");
}

secret resolve_password(const password_options &o, const std::string &prompt, bool confirm) {
    if (!o.file.empty()) return password_from_file(o.file);
    if (const char *env = getenv("KELVARIN_PASSWORD")) {
        // Set but empty is a mistake, not a wish for no password.
        if (!*env) fail("KELVARIN_PASSWORD is set but empty (unset it for no password)");
        return checked(secret(env), "KELVARIN_PASSWORD");
    }
    if (!o.ask) return {};
    if (!interactive()) fail("--ask-password needs a terminal");
    secret pw = prompt_password(prompt);
    if (pw.empty()) fail("empty password");
    if (confirm) {
        secret again = prompt_password("Repeat the password: ");
        if (strcmp(pw.c_str(), again.c_str()) != 0) fail("the passwords do not match");
    }
    return pw;
}

void add_password_options(CLI::App *cmd, password_options &o, const char *role) {
    cmd->add_option("--password-file", o.file,
                    std::string("Read the ") + role + " password from the first line of FILE")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](const std::string &s) { return s.empty() ? "an empty file name" : ""; }, ""));
    cmd->add_flag("--ask-password", o.ask,
                  std::string("Prompt for the ") + role + " password (no echo)");
}

}  // namespace kelvarin
