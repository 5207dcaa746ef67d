// Tables for people and the library's JSON read back for them.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace kelvarin {

// Device texts can come from a peer or a device: never let control characters
// reach the terminal.
std::string printable(const std::string &s);

// Columns as wide as their widest cell (in UTF-8 characters), two spaces apart.
void print_table(const std::vector<std::string> &head,
                 const std::vector<std::vector<std::string>> &rows);

// The library's JSON; a text that does not parse is a failure.
nlohmann::json parse_json(const char *text);
// A string member, printable; empty when missing.
std::string field(const nlohmann::json &object, const char *key);
// "0x046d" -> "046d"
std::string hex_id(const nlohmann::json &dev, const char *key);

// A JSON device array as a table, or EMPTY_NOTE when it holds nothing.
void print_devices(const char *text, const std::string &empty_note);
// The same on one line, for a log: "LABEL: 1-3 0781:5583 VENDOR PRODUCT
// (SPEED, CLASS); ..." or "LABEL: none".
void print_devices_line(const char *text, const std::string &label);

// The start of each address's current limit as last told, so that each
// limit is told once.
using limits_seen = std::map<std::string, long long>;
// For each address of a list of limited addresses (the library's JSON) whose
// limit began since it was last told: "Limiting WHAT from ADDRESS (N COUNTED
// so far).", flushed at once for a log.
void print_newly_limited(const char *text, limits_seen &seen, const char *what,
                         const char *counted);

}  // namespace kelvarin
