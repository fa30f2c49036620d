#include "driver/driver.h"

int main(int argc, char** argv) { return alignex_main(argc, argv); }
