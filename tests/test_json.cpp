// Device objects, the JSON string escaper and the array builder: every result
// must be valid JSON whatever bytes the texts hold.
#include <gtest/gtest.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <string>

#include "internal.h"
#include "json.h"
#include "usbip.h"

namespace {

// Starts from an all-zero struct, so each text field stays terminated even when a test later fills
// all of it but its last byte. The tests change single fields of a copy and leave the rest valid.
usbip_device sample() {
    usbip_device d;
    memset(&d, 0, sizeof d);
    strcpy(d.busid, "1-2");
    d.idVendor = 0x1d6b;
    d.idProduct = 0x0002;
    strcpy(d.vendor, "Linux Foundation");
    strcpy(d.product, "USB Root Hub");
    strcpy(d.speed_name, "high");
    strcpy(d.class_name, "hub");
    return d;
}

// The exact rendering of sample(): keys in this order, no spaces, ids as 0x and four lower-case
// hex digits. Change the two together, since lengths and whole arrays are compared against it too.
const std::string kSample =
    "{\"busid\":\"1-2\",\"vid\":\"0x1d6b\",\"pid\":\"0x0002\",\"vendor\":\"Linux "
    "Foundation\",\"product\":\"USB Root Hub\",\"speed\":\"high\",\"class\":\"hub\"}";

}  // namespace

TEST(DeviceJson, ExactTextAndTruncation) {
    usbip_device d = sample();
    char buf[1024];
    EXPECT_EQ(usbip_dev_to_json(&d, buf, sizeof buf), static_cast<int>(kSample.size()));
    EXPECT_EQ(buf, kSample);

    // Filled with a marker so that a write at size 0 would show.
    char tiny[8];
    memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(usbip_dev_to_json(&d, tiny, 0), static_cast<int>(kSample.size()));
    EXPECT_EQ(tiny[0], 'x');  // size 0 writes nothing
    // The return value is the full length needed, whatever the buffer size, so a caller can detect
    // a cut. Eight bytes hold seven characters, {"busid, and the terminator.
    EXPECT_EQ(usbip_dev_to_json(&d, tiny, sizeof tiny), static_cast<int>(kSample.size()));
    EXPECT_STREQ(tiny, kSample.substr(0, 7).c_str());
    // One byte has room for the terminator alone.
    EXPECT_EQ(usbip_dev_to_json(&d, tiny, 1), static_cast<int>(kSample.size()));
    EXPECT_STREQ(tiny, "");
}

TEST(DeviceJson, EscapesEveryAwkwardText) {
    struct {
        const char *name;
        std::string in;
        std::string escaped;  // as written between the quotes
        std::string decoded;  // what a JSON parser reads back
    } cases[] = {
        {"quote", "a\"b", "a\\\"b", "a\"b"},
        {"backslash", "a\\b", "a\\\\b", "a\\b"},
        {"controls", "\x01\t\n\x1f", "\\u0001\\u0009\\u000a\\u001f", "\x01\t\n\x1f"},
        {"utf8 passes", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"lone continuation", "a\x80z", "a\\ufffdz", "a\xef\xbf\xbdz"},
        {"truncated sequence", "\xe2\x82", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong", "\xc0\xaf", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"del and high ascii", "\x7f~", "\x7f~", "\x7f~"},
    };
    for (auto &c : cases) {
        char out[256];
        size_t n = json_escape(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.escaped) << c.name;
        EXPECT_EQ(n, c.escaped.size()) << c.name;

        // The same text then goes through a whole object, where parse throws if any byte breaks
        // the JSON.
        usbip_device d = sample();
        copy_text(d.product, sizeof d.product, c.in.c_str());
        copy_text(d.busid, sizeof d.busid, c.in.c_str());
        char buf[kDeviceJsonMax];
        usbip_dev_to_json(&d, buf, sizeof buf);
        auto j = nlohmann::json::parse(buf);
        EXPECT_EQ(j["product"], c.decoded) << c.name;
        EXPECT_EQ(j["busid"], c.decoded) << c.name;
    }
    // Three quotes need six characters but only three fit, so the cut falls inside the second
    // escape. Output cut this way is not valid JSON; the returned 6 reveals it.
    char small[4];
    EXPECT_EQ(json_escape("\"\"\"", small, sizeof small), 6u);
    EXPECT_STREQ(small, "\\\"\\");
}

TEST(DeviceJson, LongestObjectFitsItsBuffers) {
    // Every byte of every text needs six characters.
    usbip_device d = sample();
    memset(d.busid, 1, sizeof d.busid - 1);
    memset(d.vendor, 0xff, sizeof d.vendor - 1);
    memset(d.product, 2, sizeof d.product - 1);
    memset(d.speed_name, 3, sizeof d.speed_name - 1);
    memset(d.class_name, 0x80, sizeof d.class_name - 1);
    char buf[kDeviceJsonMax];
    int n = usbip_dev_to_json(&d, buf, sizeof buf);
    // Strictly less, because the returned length leaves out the terminator; equality would mean a
    // cut object.
    EXPECT_LT(n, static_cast<int>(kDeviceJsonMax));
    auto j = nlohmann::json::parse(buf);
    EXPECT_EQ(j["vendor"].get<std::string>().size(), 255u * 3);  // U+FFFD is 3 bytes

    // 64 of them overflow one array: the builder stops, the result stays valid.
    static usbip_device many[64];
    for (auto &m : many) m = d;
    static char arr[kJsonBufSize];
    const char *out = json_device_array(arr, sizeof arr, many, 64);
    size_t len = strlen(out);
    EXPECT_LT(len, kJsonBufSize);
    auto a = nlohmann::json::parse(out);
    EXPECT_GT(a.size(), 10u);
    EXPECT_LT(a.size(), 64u);
}

TEST(JsonArray, SeparatorsAndStop) {
    static char buf[kJsonBufSize];
    json_array a;
    json_array_begin(&a, buf, sizeof buf);
    EXPECT_STREQ(json_array_end(&a), "[]");

    usbip_device d = sample();
    // Copied into a string before the next call writes over buf.
    EXPECT_EQ(std::string(json_device_array(buf, sizeof buf, &d, 1)), "[" + kSample + "]");
    usbip_device two[2] = {d, d};
    EXPECT_EQ(std::string(json_device_array(buf, sizeof buf, two, 2)),
              "[" + kSample + "," + kSample + "]");
    EXPECT_STREQ(json_device_array(buf, sizeof buf, two, 0), "[]");

    // 255-character names render whole inside a list.
    copy_text(d.vendor, sizeof d.vendor, std::string(255, 'v').c_str());
    auto j = nlohmann::json::parse(json_device_array(buf, sizeof buf, &d, 1));
    EXPECT_EQ(j[0]["vendor"].get<std::string>().size(), 255u);

    // Items stop once 65,504 bytes are used; the closing bracket always fits.
    json_array_begin(&a, buf, sizeof buf);
    std::string item = "\"" + std::string(998, 'x') + "\"";
    // The bound of 100 only keeps a builder that never refuses from looping forever. 65 items take
    // 1 + 65 * 1000 + 64 = 65,065 bytes, still under the stop, so here it is the next item's size
    // that ends the array.
    for (int i = 0; i < 100 && json_array_add(&a, item.c_str()); i++) {
    }
    const char *out = json_array_end(&a);
    EXPECT_EQ(a.items, 65);  // a 66th would not fit whole before the end
    EXPECT_EQ(nlohmann::json::parse(out).size(), 65u);
    EXPECT_LT(strlen(out), sizeof buf);

    // Short items: the stop at 65,504 bytes ends the array.
    json_array_begin(&a, buf, sizeof buf);
    // With its comma each item takes 11 bytes, so k items use 11k with the opening bracket: 5,954
    // give 65,494, still below the stop, and one more reaches it.
    for (int i = 0; i < 10000 && json_array_add(&a, "\"12345678\""); i++) {
    }
    out = json_array_end(&a);
    EXPECT_EQ(a.items, 5955);  // 5,955 items of 10 and their commas: 65,505 >= 65,504
    // The closing bracket brings 65,505 to 65,506.
    EXPECT_EQ(strlen(out), 65506u);
    EXPECT_EQ(nlohmann::json::parse(out).size(), 5955u);

    // A tiny buffer is never overrun.
    char small[5];
    json_array_begin(&a, small, sizeof small);
    // An item that does not fit is refused whole, leaving no part of it or stray comma behind, so
    // the array still closes as an empty one.
    EXPECT_FALSE(json_array_add(&a, "12345678"));
    EXPECT_STREQ(json_array_end(&a), "[]");
}
