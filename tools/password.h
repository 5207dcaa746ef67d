// Passwords: from a file, from KELVARIN_PASSWORD or from a prompt without
// echo, never from argv; held in memory that is wiped when they go.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kelvarin {

// The server keeps the first 127 bytes of its password while the client hashes
// all of it, so a longer one could never match: refuse it up front.
constexpr size_t kMaxPassword = 127;

// A password wiped from memory when it goes out of scope.
class secret {
  public:
    secret() = default;
    explicit secret(std::string s) : text_(std::move(s)) {}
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
    std::string first_line() const {
        std::string line = text_.substr(0, text_.find('\n'));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // Null for "no password", as the library takes it; a password holding a
    // NUL byte is never made (see resolve_password).
    const char *c_str() const { return text_.empty() ? nullptr : text_.c_str(); }

  private:
    void wipe();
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
