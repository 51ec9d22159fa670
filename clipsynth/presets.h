// The three clip sets: their names, seeds and how each key is struck.
#pragma once
#include <cstdint>
#include <random>

#include "voice.h"

constexpr int kVariants = 6;
constexpr int kPresetCount = 3;

struct Preset {
    const char *name;
    std::uint64_t seed;
    void (*build)(int code, int state, std::mt19937_64 &rng, Voice *v);
};

extern const Preset kPresets[kPresetCount];

// Renders one clip before the preset gain; returns its length.
int synth_clip(const Preset &p, int code, int state, int variant, double *out);
