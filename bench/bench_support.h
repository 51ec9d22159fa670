// Shared by the benchmarks and the harnesses: fixture clips written with
// libsndfile, the clip set to measure, and an engine on OpenAL Soft's null
// backend.
#pragma once

#include "support/program.h"

#include <string>
#include <sys/types.h>
#include <vector>

// The test kit's temporary directories (removed when the process that made
// them exits) and its monotonic clock, in seconds.
inline std::string bench_temp_dir(const char *tag)
{
    std::string dir;
    return temp_dir_create(tag, &dir) ? dir : std::string();
}
inline double bench_now()
{
    return monotonic_seconds();
}

// A mono 16-bit FLAC clip at 48 kHz: a decaying noise burst of the given
// length that starts at full level on its first sample.
bool write_clip(const std::string &path, double seconds, double peak, unsigned seed);
// A mono 16-bit FLAC tone at 48 kHz: a 500 Hz square wave of the given
// level, so that every frame of it is loud and a gap in it shows.
bool write_tone(const std::string &path, double seconds, double peak);
// The same tone's samples.
std::vector<short> tone_samples(double seconds, double peak);
// A set shaped like the built-in one: 6 variants per key and state for 110
// codes, 100 to 250 ms each.
bool write_fixture_set(const std::string &dir);
// The clip set measured as "the default set": the built-in set rendered by
// clipsynth into the build tree when it is there, else a fixture set
// written into a temporary directory.
std::string default_set_dir();
// Codes that the set holds a clip of, pressed or released.
int set_codes(const std::string &dir, int *codes, int limit);

// A fresh OpenAL Soft configuration for the null backend, in a temporary
// directory: its path, empty when it cannot be written.
std::string bench_null_openal_config();
// Points ALSOFT_CONF at a fresh null-backend configuration (before OpenAL is
// first used), opens audio and sets the clip directory. False on failure.
bool engine_start_null(const std::string &clip_dir);
void engine_stop();
// Flushes the clip store under engine_lock.
void engine_flush();

// Median, 95th and 99th percentiles (nearest rank) and maximum; NAN for no
// values.
struct Figures {
    double median, p95, p99, max;
};
Figures figures(std::vector<double> values);

// A process's CPU time so far (user and system), in seconds; NAN once it is
// gone.
double cpu_seconds(pid_t pid);
// A field of the process's /proc status in kB, such as "VmRSS" or "VmHWM";
// -1 once it is gone.
long status_kib(pid_t pid, const char *field);
