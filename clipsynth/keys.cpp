#include "keys.h"

#include "engine/layout.h"

namespace {

// The physical rows are the program's own layout (key_layout), left to
// right; the first and last key of each row count as edge keys.

// Keys found on many boards but not placed in the rows above.
constexpr int kExtraCodes[] = {70, 99, 119, 126, 127, kMouseCode};

constexpr int kBigKeys[] = {57, 28, 42, 54, 14, 58, 15, 96, 82, 78};

bool in(const int *list, int n, int code)
{
    for (int i = 0; i < n; ++i)
        if (list[i] == code)
            return true;
    return false;
}

// A row's left-most key; empty slots (0) may stand before it.
int first_key(const KeyRow &row)
{
    int i = 0;
    while (i < row.last - 1 && row.codes[i] == 0)
        ++i;
    return row.codes[i];
}

}  // namespace

int all_codes(int *codes)
{
    bool seen[256] = {};
    for (const KeyRow &row : key_layout)
        for (int i = 0; i < row.last; ++i)
            if (row.codes[i] != 0)
                seen[row.codes[i]] = true;
    for (int c : kExtraCodes)
        seen[c] = true;
    int n = 0;
    for (int c = 0; c < 256 && n < kMaxCodes; ++c)
        if (seen[c])
            codes[n++] = c;
    return n;
}

bool is_big_key(int code)
{
    return in(kBigKeys, sizeof kBigKeys / sizeof *kBigKeys, code);
}

bool is_edge_key(int code)
{
    for (const KeyRow &row : key_layout) {
        if (first_key(row) == code || row.codes[row.last - 1] == code)
            return true;
    }
    return false;
}

bool is_printable(int code)
{
    return (code >= 2 && code <= 13) || (code >= 16 && code <= 27) ||
           (code >= 30 && code <= 41) || (code >= 43 && code <= 53) ||
           code == 55 || code == 86 || code == 98 || (code >= 71 && code <= 83);
}

bool is_shift(int code) { return code == 42 || code == 54; }

bool is_enter(int code) { return code == 28 || code == 96; }
