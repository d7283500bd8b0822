// The two start-up stages that run before applicationMain.
#pragma once

// The networks' OpenMP threads wait for each other between the many parallel steps of a frame. By default libgomp
// spins there, and on a busy machine a thread that loses its processor holds the spinning others, and with them the
// window, for up to seconds; so they spin a third as long as libgomp's default (300,000 turns; 10,000 made frames
// 40 % slower next to 4 busy loops on 8 processors, sleeping at once twice as slow even on an idle machine) and
// then sleep. libgomp reads its wait settings when it loads.
struct EnvironmentSetting {
  const char* name;
  const char* value;
};
inline constexpr EnvironmentSetting OPENMP_WAIT_SETTING{"GOMP_SPINCOUNT", "100000"};

// Sets OPENMP_WAIT_SETTING when the caller set neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT (true); otherwise leaves
// the caller's (false).
bool setOpenMpWaitSettings();
// The same, then runs the program again from its start with the setting, which happens at most once since the new
// process finds it set: the file the process runs (/proc/self/exe) by its own path, so that the process keeps its
// name, with the arguments it was started with (/proc/self/cmdline; `argv` where that cannot be read), so that a
// program started through the dynamic loader is started through it again in the same way. Returns when the caller
// set one of them or the program could not be run again.
void restartWithOpenMpWaitSettings(char** argv);

// Checks that the run-time versions of FFmpeg, oneDNN, OpenBLAS and SDL match the ones the program was built
// against and initialises SDL's video subsystem, which must have a display unless SDL_VIDEODRIVER asks for the
// offscreen or dummy driver. On a failure prints one line to standard error and ends the process with exit code 1.
// (A library missing altogether is reported by the system loader before main.)
void initProgram();

// Module set-up: drawing layer log level 5 (errors only), FFmpeg log level panic only, unique-id generator seeded.
void initModules();
