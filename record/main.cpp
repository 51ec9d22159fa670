// clatterquill-record: a clip set made from the microphone while the user
// types, guided on the terminal.
#include "capture/capture.h"
#include "frame/catalogue.h"
#include "frame/cmdline.h"
#include "frame/front_end.h"
#include "frame/options.h"
#include "import/cut.h"
#include "import/owners.h"
#include "record/session.h"
#include "record/writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#define USAGE_LINE "Usage: %1$s [-d DEVICE] [--force] [--keep-levels] [NAME]\n"

static const char help_text[] =
    USAGE_LINE
    "\n"
    "Records your own keyboard into a clip set: you type what it asks (a line\n"
    "three times, then the big keys), the microphone records, and each key's\n"
    "press and release is cut from the recording at the time the keyboard\n"
    "gave it. The set NAME (\"My keyboard\" by default) goes into your own clip\n"
    "sets, $XDG_DATA_HOME/clatterquill/clips (by default\n"
    "~/.local/share/clatterquill/clips), under a directory named after it\n"
    "(\"Model M\" gives model-m); clatterquill --clips=model-m plays it.\n"
    "\n"
    "Options:\n"
    "  -d, --device=DEVICE  record from the OpenAL input DEVICE (by default the\n"
    "                       default input)\n"
    "  -l, --list-devices   list the inputs and exit\n"
    "  -f, --force          replace your set of that name if there is one\n"
    "      --keep-levels    keep the recording's levels rather than match the\n"
    "                       built-in sets'\n"
    "  -v, --verbose        tell each key as it is heard\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show version and exit\n"
    "\n"
    "While it records: Escape or Ctrl+C cancels and writes nothing; Ctrl+D\n"
    "finishes early. It finishes by itself once every key it asks for has %2$d\n"
    "presses, or after %6$d minutes. Keys without a clean strike of their own\n"
    "borrow the sound of another of their group (the letters, or the big\n"
    "keys), and are listed.\n"
    "\n"
    "The keyboard is heard as clatterquill hears it (X RECORD, or the kernel's\n"
    "devices under Wayland; CLATTERQUILL_INPUT chooses) and nothing plays\n"
    "meanwhile. Each strike is cut from %3$d ms before its sound to where it has\n"
    "faded into the room's quiet or the next key begins; strikes that overlap\n"
    "another or clip are left out, and counted. A key keeps up to %4$d variants\n"
    "of its press and of its release. Nothing is taken out but rumble below\n"
    "%5$d Hz. The levels are matched as clatterquill-import matches a pack's.\n";

static void usage_fail(const char *program)
{
    fprintf(stderr, USAGE_LINE "Try '%1$s --help'.\n", program);
    exit(1);
}

// --- Ending: a signal, Escape, Ctrl+D -----------------------------------------

static std::atomic<int> cancelled;  // a signal or Escape
static std::atomic<int> capture_ended; // the input back end returned
static std::atomic<int> capture_status;

static void on_signal(int signal_number)
{
    cancelled = 1;
    import_interrupted = signal_number; // stops a write under way
}

// The kernel back end takes SIGINT and SIGTERM on its own thread.
static void on_end_requested()
{
    on_signal(SIGINT);
}

static void *capture_thread(void *)
{
    capture_status = capture_run();
    capture_ended = 1;
    return nullptr;
}

// The terminal as the session found it; keys are read one at a time and not
// echoed while it runs.
static struct {
    bool raw;
    termios saved;
} Terminal;

static void terminal_restore()
{
    if (Terminal.raw)
        tcsetattr(STDIN_FILENO, TCSANOW, &Terminal.saved);
    Terminal.raw = false;
}

static void terminal_raw()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &Terminal.saved) != 0)
        return;
    termios raw = Terminal.saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO); // ISIG stays: Ctrl+C is SIGINT
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    Terminal.raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    atexit(terminal_restore);
}

enum : int { GO_ON, FINISH, CANCEL };

// What the user typed at the terminal (or wrote to standard input).
static int terminal_command(bool *open)
{
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (!*open || poll(&in, 1, 0) <= 0)
        return GO_ON;
    char bytes[64];
    ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
    if (got <= 0) {
        *open = got < 0 && errno == EINTR;
        return GO_ON;
    }
    for (ssize_t i = 0; i < got; i++) {
        if (bytes[i] == 27 || bytes[i] == 3) // Escape, or Ctrl+C with ISIG off
            return CANCEL;
        if (bytes[i] == 4) // Ctrl+D
            return FINISH;
    }
    return GO_ON;
}

// --- What the session shows ---------------------------------------------------

static struct {
    bool tty;
    int step;           // shown last, -1 before the first
    std::string needed; // the line of the keys still needed, likewise
    bool silence_told;
} Shown = {false, -1, "", false};

// The terminal's width, 80 when it does not say.
static size_t terminal_columns()
{
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

// The keys still needed, as many as fit on one line of a terminal (a line
// that wraps could not be rewritten in place), the rest counted.
static std::string needed_line(const std::vector<Needed> &needed, size_t columns)
{
    const char *head = needed.empty() ? "Every key has its presses." : "Still needed: ";
    std::string line = head;
    for (size_t i = 0; i < needed.size(); i++) {
        std::string key = needed_text({needed[i]});
        std::string more = " +" + std::to_string(needed.size() - i) + " more";
        if (columns && line.size() + key.size() + 2 + more.size() >= columns) {
            line += more;
            break;
        }
        line += (i ? ", " : "") + key;
    }
    return line;
}

static void show_progress(const RecordSession &session)
{
    int step = guide_step(session.counts);
    if (step != Shown.step && step < GUIDE_STEP_COUNT) {
        if (Shown.tty && Shown.step >= 0)
            printf("\n");
        printf("\n%s\n", GUIDE_STEPS[step].say);
        if (step == 0)
            printf("\n    %s\n\n", PANGRAM);
    }
    Shown.step = step;
    std::string line = needed_line(guide_needed(session.counts), Shown.tty ? terminal_columns() : 0);
    if (line == Shown.needed)
        return;
    Shown.needed = line;
    printf(Shown.tty ? "\r\033[K%s" : "%s\n", line.c_str());
    fflush(stdout);
}

static void tell_heard(RecordSession &session, size_t told)
{
    for (size_t i = told; i < session.events.size(); i++)
        debug_log("Heard %s %s at %.3f", guide_key_name(session.events[i].code).c_str(),
                  session.events[i].state ? "press" : "release", session.events[i].time);
}

// Once, a few seconds in: a silent microphone is better known at once.
static void warn_silence(const RecordSession &session)
{
    if (Shown.silence_told || session.samples.size() < 3 * CAPTURE_RATE ||
        session_peak_db(session) >= SILENT_DB)
        return;
    Shown.silence_told = true;
    fprintf(stderr, "%sclatterquill-record: the microphone records silence so far (%.1f dBFS): "
                    "is it muted?\n",
            Shown.tty ? "\n" : "", session_peak_db(session));
}

// --- The session ---------------------------------------------------------------

static void sleep_seconds(double seconds)
{
    timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    nanosleep(&pause, nullptr);
}

constexpr double POLL_S = 0.02;

// Records until every key has its presses, Ctrl+D, a cancel or a fault.
// CANCEL, FINISH, or -1 with the fault in *error.
static int session_run(RecordSession *session, std::string *error)
{
    bool input_open = true;
    size_t told = 0;
    for (;;) {
        if (!session_poll(session, error))
            return -1;
        tell_heard(*session, told);
        told = session->events.size();
        show_progress(*session);
        warn_silence(*session);
        int command = terminal_command(&input_open);
        if (cancelled || command == CANCEL)
            return CANCEL;
        if (capture_ended) {
            *error = "The keyboard cannot be heard through " + session_input_named() +
                     " (see the message above)";
            return -1;
        }
        if (command == FINISH || guide_step(session->counts) == GUIDE_STEP_COUNT)
            break;
        if (session_full(*session)) {
            printf("%s%d minutes recorded: finishing with what was typed.\n",
                   Shown.tty ? "\n" : "", (int)(SESSION_LIMIT_S / 60));
            break;
        }
        sleep_seconds(POLL_S);
    }
    // The last key's sound fades out into the recording.
    session_finish_begin(session);
    while (!session_tail_recorded(*session)) {
        sleep_seconds(POLL_S);
        if (!session_poll(session, error))
            return -1;
        if (cancelled || terminal_command(&input_open) == CANCEL)
            return CANCEL;
    }
    return FINISH;
}

static int fail(const std::string &text)
{
    if (Shown.tty)
        fputc('\n', stdout);
    fflush(stdout);
    fprintf(stderr, "clatterquill-record: %s\n", text.c_str());
    return 1;
}

static void signals_catch()
{
    struct sigaction action = {};
    action.sa_handler = on_signal;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
    FrontEndHooks.end_requested = on_end_requested;
}

// The comm names of the program and of its tray build (the kernel cuts a
// name to 15 bytes).
constexpr const char *PLAYERS[] = {"clatterquill", "clatterquill-tr"};

// Whether the user runs clatterquill or its tray build beside the session:
// its clicks would be recorded with the keys. Read from /proc.
static bool player_running()
{
    DirOwner proc(opendir("/proc"));
    if (!proc)
        return false;
    char expected[32];
    snprintf(expected, sizeof expected, "Uid:\t%u\t", (unsigned)getuid());
    while (dirent *entry = readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        char name[32] = "", status[4096] = "";
        if (FILE *comm = fopen((dir + "/comm").c_str(), "r")) {
            if (!fgets(name, sizeof name, comm))
                name[0] = 0;
            fclose(comm);
        }
        name[strcspn(name, "\n")] = 0;
        if (std::none_of(std::begin(PLAYERS), std::end(PLAYERS),
                         [&](const char *player) { return strcmp(name, player) == 0; }))
            continue;
        if (FILE *file = fopen((dir + "/status").c_str(), "r")) {
            size_t got = fread(status, 1, sizeof status - 1, file);
            status[got] = 0;
            fclose(file);
        }
        if (strstr(status, expected))
            return true;
    }
    return false;
}

static void list_inputs()
{
    devices_print(stdout, "Available inputs:", capture_devices_list());
}

struct Request {
    const char *device; // null: the default input
    RecordedSet set;
};

// The command line into *request; the commands that end at once end here.
static void command_line(int argc, char **argv, Request *request)
{
    static const struct option options[] = {
        {"device", required_argument, nullptr, 'd'},
        {"list-devices", no_argument, nullptr, 'l'},
        {"force", no_argument, nullptr, 'f'},
        {"keep-levels", no_argument, nullptr, 'k'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "d:lfvhV", options, nullptr)) != -1) {
        switch (option) {
        case 'd': request->device = optarg; break;
        case 'l':
            list_inputs();
            exit(0);
        case 'f': request->set.force = true; break;
        case 'k': request->set.keep_levels = true; break;
        case 'v': Options.verbose++; break;
        case 'h':
            printf(help_text, argv[0], PRESSES_WANTED, (int)(PRE_ROLL_S * 1000), MAX_VARIANTS,
                   (int)HIGH_PASS_HZ, (int)(SESSION_LIMIT_S / 60));
            exit(0);
        case 'V':
            printf("clatterquill-record (clatterquill) %s\n", VERSION);
            exit(0);
        default: usage_fail(argv[0]);
        }
    }
    if (argc - optind > 1)
        usage_fail(argv[0]);
}

// Cuts the stopped session and writes the set: the status to end with.
static int session_finish(RecordSession *session, RecordedSet *set)
{
    if (Shown.tty)
        fputc('\n', stdout);
    printf("Cutting %zu key events out of %.1f s of recording...\n", session->events.size(),
           (double)session->samples.size() / CAPTURE_RATE);
    fflush(stdout);
    SessionCut cut;
    std::string error;
    if (!session_cut(session, &cut, &error))
        return fail(error + "; nothing was written");
    for (const std::string &note : cut.notes)
        printf("%s\n", note.c_str());
    set->description = recorded_description(session->microphone.name);
    std::vector<std::string> lines;
    if (!recorded_set_write(cut.audio.data(), CAPTURE_RATE, cut.strikes, cut.borrowed, *set,
                            &lines, &error))
        return fail(import_interrupted ? "cancelled: nothing was written" : error);
    for (const std::string &line : lines)
        printf("%s\n", line.c_str());
    return 0;
}

int main(int argc, char **argv)
{
    Request request = {nullptr, {}};
    command_line(argc, argv, &request);
    bool named = argc - optind == 1;
    RecordedSet &set = request.set;
    std::string error;
    if (!recorded_set_target(named ? argv[optind] : RECORDED_SET_NAME, !named, set.force, &set,
                             &error))
        return fail(error + (set.force || !named ? "" : ": --force replaces it, or give another "
                                                        "NAME"));
    if (player_running())
        fprintf(stderr, "clatterquill-record: clatterquill is running: unless it is muted "
                        "(Scroll Lock twice), the microphone records its clicks with your keys\n");

    // The kernel back end blocks the ending signals before any thread starts
    // (OpenAL's among them); it hands them to on_end_requested.
    capture_prepare();
    signals_catch();
    RecordSession session = {};
    if (!session_start(&session, request.device, &error))
        return fail(error);
    pthread_t capture;
    if (int failed = pthread_create(&capture, nullptr, capture_thread, nullptr))
        return fail(std::string("cannot start listening to the keyboard: ") + strerror(failed));
    pthread_detach(capture); // it ends with the process

    Shown.tty = isatty(STDOUT_FILENO);
    printf("Recording from \"%s\" into %s; the keyboard heard through %s.\n"
           "Type at your own pace, one key at a time. Escape or Ctrl+C cancels, Ctrl+D "
           "finishes early.\n",
           session.microphone.name.c_str(), set.target.c_str(), session_input_named().c_str());
    fflush(stdout);
    terminal_raw();
    int ended = session_run(&session, &error);
    session_stop(&session);
    terminal_restore();
    if (ended == CANCEL)
        return fail("cancelled: nothing was written");
    if (ended < 0)
        return fail(error);
    return session_finish(&session, &set);
}
