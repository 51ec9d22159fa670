// The main of every test program: the process is made hermetic before
// GoogleTest runs its one test case (support/private_root.h).
#include "support/private_root.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    test_process_isolate();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
