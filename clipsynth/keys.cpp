#include "keys.h"

namespace {

constexpr int kRowLen = 20;
constexpr int kNoKey = -1;

// Physical rows, left to right; the ends of each row count as edge keys.
constexpr int kRows[][kRowLen] = {
    {110, 102, 104, 28, 69, 98, 55, 74, kNoKey},
    {1, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88, 111, 107, 109, 71, 72, 73, 78},
    {41, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 75, 76, 77, kNoKey},
    {15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 43, 79, 80, 81, 96, kNoKey},
    {58, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 28, 82, 83, kNoKey},
    {42, 86, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, kNoKey},
    {29, 125, 91, 56, 57, 100, 97, 103, kNoKey},
    {105, 108, 106, kNoKey},
};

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

int row_len(const int *row)
{
    int n = 0;
    while (n < kRowLen && row[n] != kNoKey)
        ++n;
    return n;
}

}  // namespace

int all_codes(int *codes)
{
    bool seen[256] = {};
    for (const auto &row : kRows)
        for (int i = 0; i < row_len(row); ++i)
            seen[row[i]] = true;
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
    for (const auto &row : kRows) {
        int n = row_len(row);
        if (row[0] == code || row[n - 1] == code)
            return true;
    }
    return false;
}

bool is_letter(int code)
{
    return (code >= 16 && code <= 25) || (code >= 30 && code <= 38) ||
           (code >= 44 && code <= 50);
}

bool is_printable(int code)
{
    return (code >= 2 && code <= 13) || (code >= 16 && code <= 27) ||
           (code >= 30 && code <= 41) || (code >= 43 && code <= 53) ||
           code == 55 || code == 86 || code == 98 || (code >= 71 && code <= 83);
}

bool is_shift(int code) { return code == 42 || code == 54; }

bool is_enter(int code) { return code == 28 || code == 96; }
