/*
 * Lets platform_utf8_args replace the arguments, then returns the run's exit code.
 */
#include "core/platform.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    platform_utf8_args(&argc, &argv);
    return alignex_main(argc, argv);
}
