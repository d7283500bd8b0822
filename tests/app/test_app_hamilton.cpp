// The real clip: a person registered from a photo is recognised on stage. Run once headless and once under Xvfb,
// where the window with the recognised face is saved as a screenshot (build/artifacts/).
#include "app_harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Also runs as the child of the Xvfb test below: with ORLO_SCREENSHOT_PATH set, it saves the
// window once a face is recognised.
TEST_F(AppTest, PersonFromPhotoIsRecognisedInTheRealClip) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  ASSERT_EQ(app.faceDb.count, 1);
  app.registerDialog->visible = false;
  dropVideo(sharedPath("video/short_hamilton_clip.mp4"));
  ASSERT_TRUE(app.videoActive);
  // Stops waiting at a label or at the clip's end, so a clip that ends unrecognised fails on the
  // next line instead of waiting out the 300 s.
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty() || !app.videoActive; }, 300.0));
  ASSERT_TRUE(app.videoActive) << "the clip ended without a recognition";
  EXPECT_EQ(app.frameLabels[0].person_index, 0);
  EXPECT_FALSE(app.hotspotBar->markers.empty());
  Screen s = grabScreen();
  const Label& panel = app.videoPanel;
  EXPECT_GT(s.count(panel.x, panel.y, panel.width, panel.height, LIME), 100);
  const char* shot = std::getenv("ORLO_SCREENSHOT_PATH");
  if (shot != nullptr) TakeScreenshot(shot);
}

TEST(AppXvfb, ScreenshotOfRecognisedFace) {
  if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  std::string dir = std::string(ORLO_BINARY_DIR) + "/artifacts";
  std::filesystem::create_directories(dir);
  std::string shot = dir + "/orlo_recognised_face.png";
  std::filesystem::remove(shot);
  // Runs this same binary again under a virtual 1920x1080 screen, filtered to the test above.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ProcessResult r = runProcess({"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", self,
                                "--gtest_filter=AppTest.PersonFromPhotoIsRecognisedInTheRealClip"},
                               "", {"SDL_VIDEODRIVER=x11", "ORLO_SCREENSHOT_PATH=" + shot}, 300);
  EXPECT_FALSE(r.timed_out);
  // On failure shows at most the last 4000 characters of standard output, then all of standard
  // error.
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0) << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos);
  ASSERT_TRUE(std::filesystem::exists(shot));
  Image img = LoadImage(shot.c_str());
  // TakeScreenshot saves the window rather than the virtual screen: the width matches the screen's
  // 1920, the height is the window's 860.
  EXPECT_EQ(img.width, 1920);
  EXPECT_EQ(img.height, 860);
  UnloadImage(img);
}
