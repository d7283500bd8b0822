// Opens the headless window once per test program: SDL's offscreen driver, software rendering, no frame pacing.
// The current directory becomes the source tree so the font path resolves as it does for the application.
#include "gui_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

class GuiEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_RENDER_DRIVER", "software", 0);
    ASSERT_EQ(chdir(ORLO_SOURCE_DIR), 0);
    initGuiModule();
    SetConfigFlags(FLAG_WINDOW_HIDDEN);
    InitWindow(guitest::SCREEN_W, guitest::SCREEN_H, "gui tests");
    ASSERT_TRUE(IsWindowReady());
    SetTargetFPS(0);
  }
  void TearDown() override { CloseWindow(); }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new GuiEnvironment);

}  // namespace

std::string guitest::scratchDir(const std::string& name) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(ORLO_BINARY_DIR) / "tests" / "gui" / "scratch" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void guitest::touchFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) std::fclose(f);
}
