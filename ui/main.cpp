// torva: the digital-voice terminal's desktop program.

#include "ui/Program.h"

int main(int argc, char** argv) { return torva::runProgram(argc, argv); }
