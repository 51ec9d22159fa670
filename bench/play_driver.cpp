// A fixed number of steady-state plays, for valgrind: callgrind counts the
// instructions of each play (--toggle-collect=engine_play), memcheck's heap
// summary tells how many allocations N more plays add.
//   cq_play_driver N [play|record]
#include "bench_support.h"
#include "record_free_stub.h"

#include "capture/record.h"
#include "engine/play.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    long plays = argc > 1 ? atol(argv[1]) : 1000;
    bool through_capture = argc > 2 && strcmp(argv[2], "record") == 0;
    if (!engine_start_null(default_set_dir())) {
        fprintf(stderr, "cq_play_driver: cannot open the null device\n");
        return 1;
    }
    engine_play(0x1e, 1); // loads the slot: not a steady-state play
    unsigned char event[32];
    for (long i = 0; i < plays; i++) {
        if (through_capture) {
            XRecordInterceptData record = key_press_record(event, 38);
            capture_on_record(nullptr, &record);
        } else {
            engine_play(0x1e, 1);
        }
    }
    engine_stop();
    printf("%ld %s\n", plays, through_capture ? "records" : "plays");
    return 0;
}
