// zelva.cpp -- the program's entry point.
#include "core/zlv_core.h"

int
main(int argc, char *const *argv)
{
    return 0;
}
