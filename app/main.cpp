// The program: no arguments, no configuration.
#include "app/application.h"
#include "app/init_program.h"

int main(int, char** argv) {
  restartWithOpenMpWaitSettings(argv);
  initProgram();
  initModules();
  applicationMain();
  return 0;
}
