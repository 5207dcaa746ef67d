// Files the command reads: each a regular file of bounded size (never a
// device, pipe or folder that could be read forever), and those that hold a
// secret (a password, the TLS key) checked as ssh checks its keys before
// trusting them: owned by this user or root, changed by nobody else.
#pragma once

#include <stddef.h>

#include <string>

namespace kelvarin {

constexpr size_t kMaxFileSize = 1024 * 1024;

// Why PATH, named WHAT in the message ("configuration file"), cannot be read
// as a small file: it cannot be opened, is no regular file or is larger than
// kMaxFileSize. Empty when it can.
std::string small_file_problem(const std::string &path, const std::string &what);

// The whole of PATH, a small file that holds a secret: it belongs to this
// user or to root and neither its group nor others may write it, else it is
// refused with the reason; when others may read it and PRIVATE says they
// should not, one warning line goes to stderr. Throws failure.
std::string read_secret_file(const std::string &path, const std::string &what, bool private_read);

// The folder PATH for secrets: made with its missing parents (mode 700) when
// absent, else held to the same rules as a secret file. Throws failure.
void secret_folder(const std::string &path, const std::string &what);

// Makes the missing folders on the way to PATH and PATH itself, mode 700
// (existing ones are left as they are). False with errno when one cannot be
// made.
bool make_folders(const std::string &path);

}  // namespace kelvarin
