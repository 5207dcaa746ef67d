// A helper program run as a separate process, with pipes on its standard
// input and output, for tests where two instances of the library talk.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Path of a helper program built next to the running test binary.
std::string helper_path(const std::string &name);

struct child_process {
    pid_t pid = -1;
    int to_child = -1;    // its standard input
    int from_child = -1;  // its standard output
    int status = -1;      // exit code once it has been reaped, else -1

    child_process(const std::string &path, const std::vector<std::string> &args);
    // Closes its input and waits; kills it if it does not end within 5 s.
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    bool started() const { return pid > 0; }
    // One line of its output without the line feed; "" on time-out or end.
    std::string read_line(int timeout_ms);
    // Closes its standard input and waits for it to exit. Its exit code, or
    // -1 when it did not end in time (then it is killed) or died by a signal.
    int finish(int timeout_ms = 5000);
    // Sends SIGTERM and waits likewise.
    int terminate(int timeout_ms = 5000);

  private:
    int wait_exit(int timeout_ms);
};
