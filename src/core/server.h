// The server process from start to exit: the command line, the settings, the
// session table and packet buffer, SDL_net and the server socket, the main
// loop, the drain after ESC and the shutdown. Returns the exit code:
// 0 normal end, 1 SDL_net cannot start, 5 the port cannot be bound, 6 help,
// 7 the remap file cannot be read or holds a wrong line.
#pragma once

int runServer(int argc, char** argv);
