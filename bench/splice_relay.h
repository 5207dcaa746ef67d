// The anchor the library's relay is measured against: the least a relay
// that moves bytes with splice() does, one thread per direction with
// blocking splice() through a pipe of the library's size.
#pragma once

// The pipe size both the anchor and the library's bridges ask for.
constexpr int kAnchorPipeBytes = 1 << 20;

// Moves bytes from `in` to `out` until `in` ends or either side fails, then
// shuts `out` for writing.
void splice_direction(int in, int out);
