// Meridock: the communication hub of a user's session (hub_main.h).
#include "Sysweld/Meridock.m/hub_program.h"

int main(int argc, char** argv) { return HubMain(argc, argv); }
