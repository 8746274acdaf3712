/* The agent daemon vornad. */
#include "agent/daemon/daemon.h"

int main(int argc, char **argv)
{
    return vornadMain(argc, argv);
}
