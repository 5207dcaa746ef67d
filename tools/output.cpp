/*
 * Parses the library's JSON and prints it as tables or log lines. Text members go through field,
 * which replaces control characters and turns a missing or non-string member into an empty string,
 * so an incomplete device still gives a full row. The caller owns limits_seen and must pass the
 * same map each time for repeats to be left out.
 */
#include "output.h"

#include <stdio.h>

#include <algorithm>

#include "common.h"

namespace kelvarin {

using nlohmann::json;

std::string printable(const std::string &s) {
    std::string out;
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole; tab and newline become '?' too,
    // so a value stays on one line.
    for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    return out;
}

namespace {

size_t display_width(const std::string &s) {
    size_t n = 0;
    // Counts the bytes that do not continue a UTF-8 character: c3 a9 is one character and adds 1.
    for (unsigned char c : s) n += (c & 0xc0) != 0x80;
    return n;
}

}  // namespace

void print_table(const std::vector<std::string> &head,
                 const std::vector<std::vector<std::string>> &rows) {
    // Sized by head, so no row may have more cells than head.
    std::vector<size_t> width(head.size());
    for (size_t i = 0; i < head.size(); i++) width[i] = display_width(head[i]);
    for (const auto &r : rows)
        for (size_t i = 0; i < r.size(); i++) width[i] = std::max(width[i], display_width(r[i]));
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); i++) {
            out += cells[i];
            // width is the column's maximum, so the subtraction cannot go below zero. Over
            // 9-character IDs, "VID:PID" gets 9 - 7 + 2 = 4 spaces.
            if (i + 1 < cells.size()) out.append(width[i] - display_width(cells[i]) + 2, ' ');
        }
        puts(out.c_str());
    };
    line(head);
    for (const auto &r : rows) line(r);
}

json parse_json(const char *text) {
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        fail(std::string("unreadable JSON from the library: ") + e.what());
    }
}

std::string field(const json &object, const char *key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? printable(it->get<std::string>()) : "";
}

std::string hex_id(const json &dev, const char *key) {
    std::string v = field(dev, key);
    return v.rfind("0x", 0) == 0 ? v.substr(2) : v;
}

void print_devices(const char *text, const std::string &empty_note) {
    json list = parse_json(text);
    if (!list.is_array() || list.empty()) {
        puts(empty_note.c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto &d : list)
        rows.push_back({field(d, "busid"), hex_id(d, "vid") + ":" + hex_id(d, "pid"),
                        field(d, "vendor"), field(d, "product"), field(d, "speed"),
                        field(d, "class")});
    print_table({"BUSID", "VID:PID", "VENDOR", "PRODUCT", "SPEED", "CLASS"}, rows);
}

void print_devices_line(const char *text, const std::string &label) {
    json list = parse_json(text);
    std::string line = label + ":";
    if (!list.is_array() || list.empty()) line += " none";
    const char *separator = " ";
    // An empty array stands in for anything else, because iterating over a JSON object would visit
    // its member values.
    for (const auto &d : list.is_array() ? list : json::array()) {
        line += separator + field(d, "busid") + " " + hex_id(d, "vid") + ":" + hex_id(d, "pid") +
                " " + field(d, "vendor") + " " + field(d, "product") + " (" + field(d, "speed") +
                ", " + field(d, "class") + ")";
        separator = "; ";
    }
    puts(line.c_str());
}

void print_newly_limited(const char *text, limits_seen &seen, const char *what,
                         const char *counted) {
    for (const auto &e : parse_json(text)) {
        if (!e.value("limited", false)) continue;
        const std::string address = field(e, "address");
        const long long since = e.value("since", 0LL);
        // A new address starts at 0 in the map. A since of 100 is told once and then skipped; 250
        // later means a new limit and is told again.
        if (seen[address] == since) continue;
        seen[address] = since;
        printf("Limiting %s from %s (%lld %s so far).\n", what, address.c_str(),
               e.value("failures", 0LL), counted);
    }
    fflush(stdout);
}

}  // namespace kelvarin
