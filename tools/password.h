// Passwords: from a file, from KELVARIN_PASSWORD or from a prompt without
// echo, never from argv; held in memory that is wiped when they go.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>

namespace kelvarin {

// The server keeps the first 127 bytes of its password while the client hashes
// all of it, so a longer one could never match: refuse it up front.
constexpr size_t kMaxPassword = 127;

// Every byte a string's buffer holds, short strings' inline buffer included:
// a move copies those and leaves the old ones behind.
void wipe_string(std::string &s);

// A password wiped from memory when it goes out of scope. Moves wipe what
// they leave behind.
class secret {
  public:
    secret() = default;
    explicit secret(std::string s) : text_(std::move(s)) { wipe_string(s); }
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;
    secret(secret &&o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
    secret &operator=(secret &&o) noexcept {
        wipe();
        text_ = std::move(o.text_);
        o.wipe();
        return *this;
    }
    ~secret() { wipe(); }
    bool empty() const { return text_.empty(); }
    size_t size() const { return text_.size(); }
    bool holds_nul() const { return text_.find('\0') != std::string::npos; }
    // Up to the first line end, without it (nor a CR before it).
    secret first_line() const {
        size_t end = std::min(text_.find('\n'), text_.size());
        if (end > 0 && text_[end - 1] == '\r') end--;
        return secret(text_.substr(0, end));
    }
    // Null for "no password", as the library takes it; a password holding a
    // NUL byte is never made (see resolve_password).
    const char *c_str() const { return text_.empty() ? nullptr : text_.c_str(); }

  private:
    void wipe() { wipe_string(text_); }
    std::string text_;
};

struct password_options {
    std::string file;
    bool ask = false;
};

// --password-file and --ask-password; ROLE names whose password it is.
void add_password_options(CLI::App *cmd, password_options &o, const char *role);

// File, then KELVARIN_PASSWORD, then a prompt when asked for; otherwise none.
// CONFIRM asks twice. A password holding a NUL byte, an empty file or first
// line and an empty KELVARIN_PASSWORD are failures: what was configured is
// never taken as no password. The file is read as a secret (files.h).
secret resolve_password(const password_options &o, const std::string &prompt, bool confirm);

// Whether stdin is a terminal, so that a prompt can be answered.
bool interactive();
secret prompt_password(const std::string &prompt);

}  // namespace kelvarin
