// Sample-level building blocks: a bit-stable random source, libm-free
// exp/cos, damped resonators and the final clean-up of a clip.
#pragma once
#include <cstdint>
#include <random>

constexpr int kRate = 48000;
constexpr int kMaxSamples = kRate;  // no clip is longer than one second

// Our own exp and cos from + - * / only, so every machine computes the
// same bits (libm results may differ in the last place between versions).
double det_exp(double x);
double det_cos(double x);
double det_sin(double x);
double db_to_gain(double db);

// Raw engine output of mt19937_64 is fixed by the C++ standard; the
// conversions to floating point are ours for the same reason.
std::uint64_t mix_seed(std::uint64_t a, std::uint64_t b);
double uniform01(std::mt19937_64 &rng);
double uniform(std::mt19937_64 &rng, double lo, double hi);
double gauss(std::mt19937_64 &rng);
double flat_noise(std::mt19937_64 &rng);

struct Mode {
    double hz;
    double t60_ms;   // time to fall by 60 dB
    double gain_db;
};

// Adds a damped band-pass resonator rung by `exc` into out[start...], with
// the energy of the mode struck once by an impulse and peaking at `gain`
// times its own level.
void add_mode(double *out, int len, int start, const double *exc, int exc_len, Mode m,
              double gain);

// A second-order Butterworth high-pass at hz, in place.
void high_pass2(double *buf, int len, double hz);

// Removes DC, trims the inaudible tail, fades the end. Returns the new length.
int finish_clip(double *buf, int len, double trim_db);
double peak_of(const double *buf, int len);
