// The whole application with a recognition step that raises, seen from outside: a drop of the given video is queued
// before the start, so the error comes from inside the first played frame.
// Arguments: the video, and what recognition raises: "error" (a typed error), "exception" or "bad_alloc".
#include <SDL.h>

#include <new>
#include <stdexcept>
#include <string>

#include "app/application.h"
#include "app/init_program.h"
#include "platform/errors.h"

namespace {

std::string raised;

NearestMatch failingQuery(const FaceDatabase&, const Tensor&) {
  if (raised == "exception") throw std::runtime_error("recognition failed");
  if (raised == "bad_alloc") throw std::bad_alloc();
  raiseError(ErrorKind::value_error, "recognition failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  raised = argv[2];
  initProgram();
  initModules();
  // Waiting in SDL's queue until the first frame reads input: the mouse over the drop zone, then the drop.
  SDL_Event motion{};
  motion.type = SDL_MOUSEMOTION;
  motion.motion.x = 200;
  motion.motion.y = 200;
  SDL_Event drop{};
  drop.type = SDL_DROPFILE;
  drop.drop.file = SDL_strdup(argv[1]);
  if (SDL_PushEvent(&motion) != 1 || SDL_PushEvent(&drop) != 1) return 3;
  recognitionQuery = failingQuery;
  applicationMain();
  return 0;
}
