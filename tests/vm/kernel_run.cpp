/*
 * Takes one run of the program from setup to the tones found in its recording. A KernelRun carries
 * the state between steps: kernel_prepare sets the paths, kernel_start stores the process and
 * kernel_stop stores its result. Call heard after kernel_stop, because the wave file may still be
 * growing before that.
 */
#include "vm/kernel_run.h"

#include "support/fixtures.h"
#include "support/uinput.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

KernelRun kernel_prepare()
{
    KernelRun k;
    k.dir = make_temp_dir("cq-kernel");
    k.clips = k.dir + "/clips";
    write_tone_clips(k.clips, CLIP_TONES, CLIP_SECONDS);
    k.wav = k.dir + "/out.wav";
    // A program running as another user needs write access to this directory to create out.wav.
    chmod(k.dir.c_str(), 0777);
    return k;
}

std::string kernel_config(const KernelRun &k)
{
    std::string config = write_openal_config(k.dir, k.wav, "", "sample-type = int16");
    chmod(config.c_str(), 0644);
    return config;
}

bool kernel_start(KernelRun &k, const std::vector<std::string> &options,
                  const std::vector<std::string> &env, const std::vector<std::string> &prefix,
                  const std::string &ready)
{
    std::string config = kernel_config(k);
    std::vector<std::string> args = prefix;
    args.push_back(CLATTERQUILL_BINARY);
    for (const char *word : {"-v", "-p"})
        args.push_back(word);
    args.push_back(k.clips);
    args.insert(args.end(), options.begin(), options.end());
    std::vector<std::string> changes = {"ALSOFT_CONF=" + config, "CLATTERQUILL_WAV_DIR"};
    changes.insert(changes.end(), env.begin(), env.end());
    k.run = program_start(args, changes);
    // A timeout is recorded as a non-fatal failure and ends nothing, so kernel_stop is still
    // needed after false.
    bool started = wait_for_text(k.run.err_path, ready, 60);
    EXPECT_TRUE(started) << read_file(k.run.err_path);
    sleep_ms(300); // its first plays decode their clips; let it settle into the loop
    return started;
}

void kernel_stop(KernelRun &k, int signal)
{
    sleep_ms(1200);
    // The pid is -1 until a start, and kill(-1) would signal every process the test has permission
    // to signal.
    if (k.run.pid > 0)
        kill(k.run.pid, signal);
    k.result = program_wait(k.run, 30);
}

std::vector<std::string> heard(const KernelRun &k)
{
    return tones_rendered(k.wav, CLIP_TONES);
}
