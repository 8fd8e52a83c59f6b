/*
 * Hands the command line to runServer, whose result becomes the exit status.
 */
#include "core/server.h"

int main(int argc, char** argv)
{
    return runServer(argc, argv);
}
