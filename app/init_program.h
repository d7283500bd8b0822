// The two start-up stages that run before applicationMain.
#pragma once

// Checks that the run-time versions of FFmpeg, oneDNN, OpenBLAS and SDL match the ones the program was built
// against and initialises SDL's video subsystem, which must have a display unless SDL_VIDEODRIVER asks for the
// offscreen or dummy driver. On a failure prints one line to standard error and ends the process with exit code 1.
// (A library missing altogether is reported by the system loader before main.)
void initProgram();

// Module set-up: drawing layer log level 5 (errors only), FFmpeg log level panic only, unique-id generator seeded.
void initModules();
