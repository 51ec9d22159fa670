// The start-up sequence, the capture loop and the teardown.
#pragma once

// Returns the exit status, 0 or 1.
int frame_run();
