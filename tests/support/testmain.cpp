/*
 * The main of every GoogleTest program of the project: GoogleTest's, with
 * the state check (statecheck.h) on every case.
 */
#include <gtest/gtest.h>

#include "statecheck.h"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    addRuntimeSettings();
    installStateCheck();
    return RUN_ALL_TESTS();
}
