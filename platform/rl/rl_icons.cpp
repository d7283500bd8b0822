// rl: raygui icons and the message box.
#include "platform/rl/rl_internal.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace rl_internal;

namespace {

// ---- Icons ----

// Whether bit (x, y) of a 16 x 16 icon is set.
bool iconBit(int icon_id, int x, int y) {
    switch (icon_id) {
    case 101: {  // menu: a 3 x 3 grid of 4-pixel squares
        auto in_cell = [](int v) { return v >= 1 && v <= 14 && v != 5 && v != 10; };
        return in_cell(x) && in_cell(y);
    }
    case 128:  // close: a cross of two 2-pixel diagonals
        return y >= 2 && y <= 13 && (x == y || x == y + 1 || x == 14 - y || x == 15 - y);
    default: return false;
    }
}

// In the box process: ends it and everything it started (SDL's box is a process of its own), its whole group.
void endBoxGroup(int) { kill(0, SIGKILL); }

// Shows the box in a child process that ends with this process, however this one ends: the child leads a process
// group of its own and takes the group down on its parent-death signal. False when no child could be started.
bool showBoxInChild(const char *title, const char *message) {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        setpgid(0, 0);
        struct sigaction end_group {};
        end_group.sa_handler = endBoxGroup;
        sigemptyset(&end_group.sa_mask);
        sigaction(SIGTERM, &end_group, nullptr);
        sigaction(SIGINT, &end_group, nullptr);
        sigset_t ends;
        sigemptyset(&ends);
        sigaddset(&ends, SIGTERM);
        sigaddset(&ends, SIGINT);
        sigprocmask(SIG_UNBLOCK, &ends, nullptr);
        // A group in the background of a terminal must not be stopped for writing to it.
        signal(SIGTTOU, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have ended before the signal was armed.
        if (getppid() != parent) _exit(1);
        SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, message, platform.window);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

// ---- raygui icons ----

void GuiDrawIcon(int iconId, int posX, int posY, int pixelSize, Color color) {
    if (pixelSize <= 0) return;
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            if (iconBit(iconId, x, y)) {
                DrawRectangle(posX + x * pixelSize, posY + y * pixelSize, pixelSize, pixelSize, color);
            }
        }
    }
}

// ---- Message box ----

bool rlIsHeadless() {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return isHeadlessDriverName(SDL_GetCurrentVideoDriver());
    if (isHeadlessDriverName(std::getenv("SDL_VIDEODRIVER"))) return true;
    const char *display = std::getenv("DISPLAY");
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    return (display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0');
}

void rlShowMessageBox(const char *title, const char *message) {
    const char *t = title != nullptr ? title : "";
    const char *m = message != nullptr ? message : "";
    std::string line = std::string(t) + ": " + m + "\n";
    bool headless = rlIsHeadless();
    // SDL turns SIGINT and SIGTERM into a quit event that the box's own loop never reads: while the box is up,
    // either ends the process with code 1 (set before the line is printed, so anyone who saw it may signal).
    struct sigaction end_now {}, old_int {}, old_term {};
    end_now.sa_handler = [](int) { _exit(1); };
    sigemptyset(&end_now.sa_mask);
    if (!headless) {
        sigaction(SIGINT, &end_now, &old_int);
        sigaction(SIGTERM, &end_now, &old_term);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (headless) return;
    std::fflush(stdout);
    if (!showBoxInChild(t, m)) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, t, m, platform.window);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}

