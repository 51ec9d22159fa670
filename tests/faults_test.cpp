// The built program under a private X server when things go wrong around it:
// odd files named like clips, malformed clips, a clip directory that goes
// away, a killed X server, a flood of key events; and, in this process, the
// engine played for minutes beside a front end's thread.
#include "engine/audio.h"
#include "engine/clips.h"
#include "engine/control.h"
#include "engine/play.h"
#include "frame/options.h"
#include "support/engine_audio.h"
#include "support/fixtures.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
extern "C" int XCloseDisplay(Display *display); // Xlib's macros stay out

namespace fs = std::filesystem;

constexpr int KEYCODE_Q = 24;   // code 0x10, the key given odd or broken files
constexpr int KEYCODE_A = 38;   // 0x1e
constexpr int KEYCODE_S = 39;   // 0x1f
constexpr int KEYCODE_D = 40;   // 0x20
constexpr int KEYCODE_F12 = 96; // code 88: no clip

// The good clips: press clips only, each a tone of its own pitch, so that a
// burst in the render tells which key sounded.
constexpr ClipTone GOOD_CLIPS[] = {{"1e-1", 1000}, {"1f-1", 1600}, {"20-1", 2500}};

static void session_prepare(Session &session, bool render)
{
    session_prepare(session, "cq-faults", GOOD_CLIPS, 0.03, render);
}

static bool start_program(Session &session)
{
    // Under AddressSanitizer freed memory would wait in quarantine and look
    // like growth; the option means nothing to the build without it.
    const char *asan = getenv("ASAN_OPTIONS");
    return session_start_program(
        session, {}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0"});
}

// Lets the last clip render, then stops the X server, which ends the program.
static void end_program(Session &session)
{
    EXPECT_TRUE(session_end(session, 0.4)) << "the program ended early:\n" << session.result.err;
}

typedef std::vector<std::string> Names;

// ---------------------------------------------------------------------------
// Things that are not sound files, named like a clip of key Q.

struct OddFileCase {
    const char *name;
    void (*make)(const std::string &clips, const std::string &dir);
};

constexpr OddFileCase ODD_FILE_CASES[] = {
    // Nobody ever writes to it: a blocking open would hang the program.
    {"Fifo", [](const std::string &clips, const std::string &) {
         ASSERT_EQ(mkfifo((clips + "/10-1.flac").c_str(), 0644), 0);
     }},
    {"SymlinkToFifo", [](const std::string &clips, const std::string &dir) {
         ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
         fs::create_symlink(dir + "/fifo", clips + "/10-1.wav");
     }},
    {"CharacterDevice", [](const std::string &clips, const std::string &) {
         fs::create_symlink("/dev/zero", clips + "/10-1.wav");
     }},
    {"Directory", [](const std::string &clips, const std::string &) {
         fs::create_directory(clips + "/10-1.flac");
         write_sound(clips + "/10-1.flac/10-1.wav", tone(700, 0.03));
     }},
    {"DanglingSymlink", [](const std::string &clips, const std::string &dir) {
         fs::create_symlink(dir + "/nothing-here.flac", clips + "/10-1.flac");
     }},
    {"SymlinkLoop", [](const std::string &clips, const std::string &) {
         fs::create_symlink(clips + "/10-1.ogg", clips + "/10-1.ogg");
     }},
};

static void PrintTo(const OddFileCase &c, std::ostream *out)
{
    *out << c.name;
}

class OddFileNamedLikeAClip : public testing::TestWithParam<OddFileCase> {};

TEST_P(OddFileNamedLikeAClip, KeyStaysSilentAndLaterKeysSound)
{
    Session session;
    session_prepare(session, true);
    GetParam().make(session.clips, session.dir);
    if (start_program(session)) {
        for (int keycode : {KEYCODE_Q, KEYCODE_A, KEYCODE_Q, KEYCODE_S, KEYCODE_Q, KEYCODE_D})
            session_press_key(session.server, keycode);
        end_program(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    EXPECT_NE(session.result.err.find("No clip for 10-1 in"), std::string::npos)
        << session.result.err;
    EXPECT_EQ(tones_rendered(session.wav, GOOD_CLIPS), (Names{"1e-1", "1f-1", "20-1"}));
    session_cleanup(session);
}

INSTANTIATE_TEST_SUITE_P(Faults, OddFileNamedLikeAClip, testing::ValuesIn(ODD_FILE_CASES),
                         case_name<OddFileCase>);

// ---------------------------------------------------------------------------
// Malformed clips, each for a key of its own, beside good ones.

static std::vector<unsigned char> file_bytes(const std::string &path)
{
    std::string text = read_file(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

static void put32le(std::vector<unsigned char> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back((unsigned char)(v >> (8 * i)));
}

static void put64le(std::vector<unsigned char> &out, uint64_t v)
{
    put32le(out, (uint32_t)v);
    put32le(out, (uint32_t)(v >> 32));
}

static void put16le(std::vector<unsigned char> &out, uint16_t v)
{
    out.push_back((unsigned char)v);
    out.push_back((unsigned char)(v >> 8));
}

static void put_text(std::vector<unsigned char> &out, const char *text)
{
    out.insert(out.end(), text, text + strlen(text));
}

// A PCM WAV header written by hand, so that it may say what no encoder would.
static std::vector<unsigned char> wav_with(int channels, uint32_t rate, int data_frames)
{
    std::vector<unsigned char> fmt, out;
    int block = 2 * (channels > 0 ? channels : 1);
    put16le(fmt, 1);
    put16le(fmt, (uint16_t)channels);
    put32le(fmt, rate);
    put32le(fmt, rate * (uint32_t)block);
    put16le(fmt, (uint16_t)block);
    put16le(fmt, 16);
    uint32_t data_size = (uint32_t)(data_frames * block);
    put_text(out, "RIFF");
    put32le(out, 4 + 8 + 16 + 8 + data_size);
    put_text(out, "WAVE");
    put_text(out, "fmt ");
    put32le(out, 16);
    out.insert(out.end(), fmt.begin(), fmt.end());
    put_text(out, "data");
    put32le(out, data_size);
    for (int i = 0; i < data_frames * block / 2; i++)
        put16le(out, (uint16_t)(int16_t)(12000 * sin(i * 0.3)));
    return out;
}

// RF64 whose ds64 chunk claims 2^40 frames of mono 16-bit, over 64 frames
// of silence (libsndfile trims the claim to the data present).
static std::vector<unsigned char> rf64_claiming_2_40_frames()
{
    const uint64_t frames = 1ull << 40;
    std::vector<unsigned char> out;
    put_text(out, "RF64");
    put32le(out, 0xffffffff);
    put_text(out, "WAVE");
    put_text(out, "ds64");
    put32le(out, 28);
    put64le(out, 2 * frames + 64);
    put64le(out, 2 * frames);
    put64le(out, frames);
    put32le(out, 0);
    put_text(out, "fmt ");
    put32le(out, 16);
    put16le(out, 1);
    put16le(out, 1);
    put32le(out, 48000);
    put32le(out, 96000);
    put16le(out, 2);
    put16le(out, 16);
    put_text(out, "data");
    put32le(out, 0xffffffff);
    out.resize(out.size() + 128, 0);
    return out;
}

// A FLAC file whose STREAMINFO claims 2^36 - 1 frames, the most it can say.
static std::vector<unsigned char> flac_claiming_most_frames(const std::string &dir)
{
    std::string path = dir + "/good.flac";
    write_sound(path, tone(700, 0.05), 1, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::vector<unsigned char> bytes = file_bytes(path);
    // "fLaC", a 4-byte block header, then STREAMINFO: the 36-bit total
    // sample count fills the low nibble of its byte 13 and bytes 14 to 17.
    if (bytes.size() > 26) {
        bytes[8 + 13] |= 0x0f;
        for (int i = 14; i < 18; i++)
            bytes[8 + i] = 0xff;
    }
    return bytes;
}

static std::vector<unsigned char> truncated_flac(const std::string &dir)
{
    std::string path = dir + "/whole.flac";
    write_sound(path, tone(700, 0.05), 1, 48000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::vector<unsigned char> bytes = file_bytes(path);
    bytes.resize(30); // cut inside STREAMINFO
    return bytes;
}

static std::vector<unsigned char> random_bytes()
{
    std::vector<unsigned char> bytes(4096);
    uint32_t state = 12345;
    for (unsigned char &byte : bytes) {
        state = state * 1664525 + 1013904223;
        byte = (unsigned char)(state >> 24);
    }
    return bytes;
}

struct MalformedClip {
    const char *file; // under a code of its own
    int keycode;
    std::vector<unsigned char> (*bytes)(const std::string &dir);
    bool refused;     // else it loads, and is silent
};

static const MalformedClip MALFORMED_CLIPS[] = {
    {"10-1.flac", 24, [](const std::string &) { return std::vector<unsigned char>(); }, true},
    {"11-1.wav", 25, [](const std::string &) { return random_bytes(); }, true},
    {"12-1.flac", 26, truncated_flac, true},
    {"13-1.flac", 27, flac_claiming_most_frames, true},
    {"14-1.wav", 28, [](const std::string &) { return rf64_claiming_2_40_frames(); }, false},
    {"15-1.wav", 29, [](const std::string &) { return wav_with(0, 48000, 64); }, true},
    {"16-1.wav", 30, [](const std::string &) { return wav_with(1, 0, 64); }, true},
    {"17-1.wav", 31, [](const std::string &) { return wav_with(2, 48000, 0); }, true},
};

TEST(Faults, MalformedClipsStaySilentBesideGoodOnes)
{
    Session session;
    session_prepare(session, true);
    for (const MalformedClip &clip : MALFORMED_CLIPS)
        write_bytes(session.clips + "/" + clip.file, clip.bytes(session.dir));
    Names expected;
    if (start_program(session)) {
        const int good[] = {KEYCODE_A, KEYCODE_S, KEYCODE_D};
        int i = 0;
        for (const MalformedClip &clip : MALFORMED_CLIPS) {
            session_press_key(session.server, clip.keycode);
            session_press_key(session.server, good[i % 3]);
            expected.push_back(GOOD_CLIPS[i++ % 3].name);
        }
        end_program(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    for (const MalformedClip &clip : MALFORMED_CLIPS) {
        std::string code(clip.file, 4);
        bool refused = session.result.err.find("No clip for " + code + " in") != std::string::npos;
        EXPECT_EQ(refused, clip.refused) << clip.file << "\n" << session.result.err;
    }
    EXPECT_EQ(tones_rendered(session.wav, GOOD_CLIPS), expected);
    session_cleanup(session);
}

// ---------------------------------------------------------------------------
// The clip directory changes under the running program.

struct VanishCase {
    const char *name;
    void (*change)(const std::string &clips);
};

constexpr VanishCase VANISH_CASES[] = {
    {"Removed", [](const std::string &clips) { fs::remove_all(clips); }},
    {"Emptied",
     [](const std::string &clips) {
         for (const fs::directory_entry &entry : fs::directory_iterator(clips))
             fs::remove(entry.path());
     }},
    {"ReplacedByAFile",
     [](const std::string &clips) {
         fs::remove_all(clips);
         write_text_file(clips, "not a directory\n");
     }},
    {"FilesTruncated",
     [](const std::string &clips) {
         for (const fs::directory_entry &entry : fs::directory_iterator(clips))
             fs::resize_file(entry.path(), 0);
     }},
};

static void PrintTo(const VanishCase &c, std::ostream *out)
{
    *out << c.name;
}

class ClipDirectoryChanges : public testing::TestWithParam<VanishCase> {};

// A played key keeps its decoded clips; a key first pressed afterwards finds
// nothing, says so once, and the program goes on.
TEST_P(ClipDirectoryChanges, LoadedKeysSoundAndNewOnesFindNothing)
{
    Session session;
    session_prepare(session, true);
    if (start_program(session)) {
        session_press_key(session.server, KEYCODE_A);
        GetParam().change(session.clips);
        for (int keycode : {KEYCODE_S, KEYCODE_A, KEYCODE_D, KEYCODE_S, KEYCODE_A})
            session_press_key(session.server, keycode);
        end_program(session);
    }
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    for (const char *code : {"1f-1", "20-1"})
        EXPECT_NE(session.result.err.find(std::string("No clip for ") + code), std::string::npos)
            << session.result.err;
    EXPECT_EQ(tones_rendered(session.wav, GOOD_CLIPS), (Names{"1e-1", "1e-1", "1e-1"}));
    session_cleanup(session);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClipDirectoryChanges, testing::ValuesIn(VANISH_CASES),
                         case_name<VanishCase>);

// ---------------------------------------------------------------------------
// The X server killed outright while events are still being recorded.

TEST(Faults, XServerKilledMidBurstEndsTheProgramAtOnce)
{
    Session session;
    session_prepare(session, false);
    if (start_program(session)) {
        for (int i = 0; i < 600; i++)
            xserver_tap_key(session.server, i % 2 ? KEYCODE_A : KEYCODE_S);
        xserver_sync(session.server);
        // The test's own connection goes first, or its Xlib would end the
        // test with the same fatal I/O error.
        XCloseDisplay(session.server.display);
        session.server.display = nullptr;
        double killed = monotonic_seconds();
        kill(session.server.pid, SIGKILL);
        session.result = program_wait(session.run, 15);
        session.exit_seconds = monotonic_seconds() - killed;
        session.run.pid = -1;
    }
    printf("the program ended %.3f s after its X server was killed\n", session.exit_seconds);
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    EXPECT_NE(session.result.err.find("scancode 30/"), std::string::npos) << "it was playing";
    EXPECT_LT(session.exit_seconds, 10) << "it should end at once, not at the wait's limit";
    session_cleanup(session);
}

// ---------------------------------------------------------------------------
// A flood of key events: the process lives and its memory stays flat.

constexpr int FLOOD_WARM_UP = 1000, FLOOD_EVENTS = 10000;
// The sanitizer's own bookkeeping (stack depot, allocator caches) grows by
// a megabyte or two over the flood; the plain build stays within kilobytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr long FLOOD_RSS_TOLERANCE_KIB = 8 * 1024;
#else
constexpr long FLOOD_RSS_TOLERANCE_KIB = 2 * 1024;
#endif

// Every event that reaches the play operation writes one "scancode" line.
static bool wait_for_plays(const std::string &err_path, size_t count, double timeout)
{
    return wait_until([&] { return count_text(read_file(err_path), "scancode ") >= count; },
                      timeout, 0.05);
}

static long vm_rss_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Taps keys with clips (press and release) and keys without, in turn.
static void flood(XServer &server, int events)
{
    const int keycodes[] = {KEYCODE_A, KEYCODE_S, KEYCODE_D, KEYCODE_Q, KEYCODE_F12};
    for (int i = 0; i < events / 2; i++)
        xserver_tap_key(server, keycodes[i % 5]);
    xserver_sync(server);
}

TEST(Faults, TenThousandKeyEventsKeepMemoryFlat)
{
    Session session;
    session_prepare(session, false);
    for (const char *name : {"1e-0", "1f-0", "20-0"})
        write_sound(session.clips + "/" + name + ".wav", tone(3000, 0.03));
    long warm_kib = -1, after_kib = -1;
    if (start_program(session)) {
        size_t before = count_text(read_file(session.run.err_path), "scancode ");
        flood(session.server, FLOOD_WARM_UP);
        EXPECT_TRUE(wait_for_plays(session.run.err_path, before + FLOOD_WARM_UP, 60));
        warm_kib = vm_rss_kib(session.run.pid);
        double started = monotonic_seconds();
        flood(session.server, FLOOD_EVENTS);
        EXPECT_TRUE(wait_for_plays(session.run.err_path, before + FLOOD_WARM_UP + FLOOD_EVENTS, 120));
        printf("%d events injected and played in %.2f s\n", FLOOD_EVENTS,
               monotonic_seconds() - started);
        after_kib = vm_rss_kib(session.run.pid);
        end_program(session);
    }
    printf("VmRSS after the warm-up %ld KiB, after %d more events %ld KiB\n", warm_kib,
           FLOOD_EVENTS, after_kib);
    EXPECT_EQ(session.result.status, 1) << session.result.err;
    EXPECT_GT(warm_kib, 0);
    EXPECT_LT(after_kib - warm_kib, FLOOD_RSS_TOLERANCE_KIB);
    session_cleanup(session);
}

// ---------------------------------------------------------------------------
// Minutes of steady typing beside a front end that keeps calling the control
// interface, in this process, on the null backend: no play of a key with
// clips fails, nothing ends the process, and the heap stays flat.
// CLATTERQUILL_SOAK_SECONDS sets another length.

constexpr double SOAK_SECONDS = 120, SOAK_WARM_UP_SECONDS = 10;
constexpr double TYPING_PERIOD = 0.004, FRONT_END_PERIOD = 0.02; // seconds
constexpr long SOAK_HEAP_TOLERANCE = 256 << 10;                // bytes
constexpr int SOAK_CLIP_CODES[] = {0x1e, 0x1f, 0x20};
constexpr int SOAK_SILENT_CODE = 0x10;
constexpr const char NULL_DEVICE[] = "No Output";

// Bytes of heap in use, OpenAL Soft's included. The sanitizers keep the
// heap themselves: mallinfo2 would read 0 there.
static long live_heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return (long)__sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return (long)(info.uordblks + info.hblkhd);
#endif
}

// Taken with the engine locked, so that no device switch is half done.
static long engine_heap_bytes()
{
    std::lock_guard hold(engine_lock);
    return live_heap_bytes();
}

struct Soak {
    std::atomic<bool> stop{false}, typist_done{false}, front_end_done{false};
    std::atomic<long> events{0}, failed_clip_plays{0}, rounds{0};
    std::atomic<bool> heap_wanted{false};
    std::atomic<long> settled_heap{-1};
};

// What the engine holds depends on its settings of the moment: OpenAL Soft's
// headphone filter alone takes a quarter of a megabyte, each loaded clip a
// few KiB. Two figures compare only in the same state, so each is taken with
// the filter off and the clip store emptied; what was never given back
// stays in them all the same.
static long settled_heap_bytes()
{
    engine_set_hrtf_mode(HRTF_OFF);
    std::lock_guard hold(engine_lock);
    clips_flush();
    return live_heap_bytes();
}

static void pause_seconds(double seconds)
{
    usleep((useconds_t)(seconds * 1e6));
}

// Press and release of three keys with clips and one without, in turn.
static void typist(Soak &soak)
{
    for (long n = 0; !soak.stop; n++) {
        int key = (int)(n / 2 % 4);
        int code = key < 3 ? SOAK_CLIP_CODES[key] : SOAK_SILENT_CODE;
        int result = engine_play(code, n % 2 == 0);
        if (key < 3 && result != 0)
            soak.failed_clip_plays++;
        soak.events++;
        pause_seconds(TYPING_PERIOD);
    }
    soak.typist_done = true;
}

static void front_end_round(long i)
{
    engine_set_mute(i % 10 == 5); // a muted play of a clip still gives 0
    engine_set_gain((int)(i % 101));
    if (i % 25 == 0)
        engine_set_fallback(i % 50 == 0); // empties the clip store
    if (i % 40 == 7)
        engine_set_hrtf_mode((int)(i % 3));
    if (i % 200 == 99)
        engine_set_device(NULL_DEVICE);
    if (i % 500 == 250)
        engine_recover_device();
    ask_every_getter();
}

static void front_end(Soak &soak)
{
    for (long i = 0; !soak.stop; i++) {
        if (soak.heap_wanted) {
            soak.settled_heap = settled_heap_bytes();
            soak.heap_wanted = false;
        }
        front_end_round(i);
        soak.rounds++;
        pause_seconds(FRONT_END_PERIOD);
    }
    soak.front_end_done = true;
}

// Asked of the front end's thread, which alone calls the control interface;
// -1 when it does not answer.
static long front_end_heap_bytes(Soak &soak)
{
    soak.heap_wanted = true;
    return wait_until([&] { return !soak.heap_wanted; }, 30) ? soak.settled_heap.load() : -1;
}

static double soak_seconds()
{
    const char *text = getenv("CLATTERQUILL_SOAK_SECONDS");
    double seconds = text ? atof(text) : SOAK_SECONDS;
    return seconds > SOAK_WARM_UP_SECONDS ? seconds : SOAK_WARM_UP_SECONDS + 1;
}

TEST(FaultsSoak, TypingBesideTheControlInterface)
{
    std::string dir = make_temp_dir("cq-soak");
    setenv("ALSOFT_LOGLEVEL", "0", 1);
    use_openal_config(write_openal_config(dir, ""));
    for (int code : SOAK_CLIP_CODES)
        for (int state = 0; state < 2; state++) {
            char name[32];
            snprintf(name, sizeof name, "/%02x-%d.wav", code, state);
            write_sound(dir + name, tone(500 + 300 * state, 0.05));
        }
    Options.clip_dir = dir.c_str();
    Options.device = NULL_DEVICE;
    {
        std::lock_guard hold(engine_lock);
        ASSERT_EQ(audio_open(Options.device), 0);
    }

    Soak soak;
    double start = monotonic_seconds(), length = soak_seconds();
    std::thread typing(typist, std::ref(soak));
    std::thread settings(front_end, std::ref(soak));
    pause_seconds(SOAK_WARM_UP_SECONDS);
    long warm_heap = front_end_heap_bytes(soak), most_heap = engine_heap_bytes();
    while (monotonic_seconds() < start + length) {
        pause_seconds(1);
        most_heap = std::max(most_heap, engine_heap_bytes());
    }
    long end_heap = front_end_heap_bytes(soak);
    soak.stop = true;
    // Threads cannot be abandoned: a deadlock ends the process instead.
    if (!wait_until([&] { return soak.typist_done && soak.front_end_done; }, 30)) {
        fprintf(stderr, "deadlock: typist %s, front end %s\n", soak.typist_done ? "done" : "stuck",
                soak.front_end_done ? "done" : "stuck");
        _exit(1);
    }
    typing.join();
    settings.join();
    printf("soak of %.0f s: %ld key events, %ld front-end rounds; heap %ld bytes after the "
           "warm-up, %ld at the end (filter off, no clips loaded), %ld at most while it ran; "
           "VmRSS %ld KiB\n",
           monotonic_seconds() - start, soak.events.load(), soak.rounds.load(), warm_heap,
           end_heap, most_heap, vm_rss_kib(getpid()));

    EXPECT_EQ(soak.failed_clip_plays, 0);
    EXPECT_GT(soak.events, (long)(length / TYPING_PERIOD / 4)) << "the typing was steady";
    EXPECT_GT(std::min(warm_heap, end_heap), 0) << "the front end measured the heap";
    EXPECT_LT(end_heap - warm_heap, SOAK_HEAP_TOLERANCE);
    EXPECT_EQ(engine_device_connected(), 1);
    engine_set_mute(0);
    EXPECT_EQ(engine_play(0x1e, 1), 0);
    close_audio();
    std::filesystem::remove_all(dir);
}
