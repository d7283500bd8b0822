// Draws a window with every widget of the toolkit in a real window (run under Xvfb by the test command) and saves
// the frame as a PNG for a person to look at. Usage: gui_screenshot OUTPUT.png
#include "gui/hotspot_bar.h"
#include "gui/toast.h"
#include "gui/window_ref.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// A small RGB test picture: a gradient with a dark square, like a face thumbnail.
ImageRL gradientImage(int64_t w, int64_t h) {
  // The buffer call takes the height before the width. The loop addresses pixel (x, y) at byte (y
  // * w + x) * 3, so the rows are read as tightly packed RGB with no padding.
  ImageRL img = newImageBufferRGB(h, w, 3, 1);
  auto* p = static_cast<uint8_t*>(img.image.data);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* q = p + (y * w + x) * 3;
      // Strict bounds: for 36 x 32 the square covers x 13..23 (w / 3 = 12, 2w / 3 = 24) and y
      // 9..23 (h / 4 = 8, 3h / 4 = 24).
      const bool square = x > w / 3 && x < 2 * w / 3 && y > h / 4 && y < 3 * h / 4;
      // The arithmetic stays in int64 and x < w, so red runs from 0 to at most 254. For x = 35 and
      // w = 36 it gives 8925 / 36 = 247.
      q[0] = square ? 60 : static_cast<uint8_t>(255 * x / w);
      q[1] = square ? 40 : static_cast<uint8_t>(255 * y / h);
      q[2] = square ? 30 : 160;
    }
  return img;
}

// Updates the window through its shared pointer and hands back the window itself, so the menu is
// updated and drawn in one expression inside the frame loop.
Window& grow(std::shared_ptr<Window>& w) {
  updateWindow(w);
  return *w;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means bad usage; 1 means the window or the output could not be set up or checked.
  if (argc != 2) {
    std::fprintf(stderr, "usage: gui_screenshot OUTPUT.png\n");
    return 2;
  }
  const std::string output = argv[1];
  // Relative asset paths, such as the font, are looked up from the source tree, as they are for
  // the application.
  if (chdir(ORLO_SOURCE_DIR) != 0) return 1;

  // ---- Initialisation ----
  initGuiModule();
  InitWindow(1280, 720, "gui screenshot");
  if (!IsWindowReady()) return 1;
  // Unlike the tests, this run paces frames at 60 per second, because it draws in a real window.
  SetTargetFPS(60);
  std::string typed;
  {
    // The toast is created empty and gets its message from postToast, which makes the frame show a
    // posted message line.
    std::shared_ptr<Toast> messageLine = newToast({420, 20}, {0, 0}, {600, 36}, "", false, 4000.0, YELLOW);
    postToast(*messageLine, "Index Generated in: 12 s");
    Icon menuIcon = initIcon(101, {600, 20}, 2, LIME);

    // The menu window starts at its 200 x 30 minimum; the seven buttons added below decide its
    // final width.
    std::shared_ptr<Window> menu = newWindow({0, 0}, {0, 0}, {200, 30}, DARKGRAY, "", 2, 2, 2, 2, 2, true, true, true,
                                             true, BLACK, false, false, false, false, false, false);
    for (const char* text : {"Register IP Camera", "Register new person", "Register Current frame", "Show database",
                             "Generate Index", "Play/Pause", "Upload new Video"}) {
      addButton(*menu, {240, 10}, text, 20, 4, 0, 0);
    }
    // Set only after the loop, because the width read here is the one the buttons produced. It
    // places the menu flush with the right edge of the 1280-wide window.
    menu->x = 1280 - menu->width;

    std::shared_ptr<Window> database = newWindow({20, 80}, {0, 0}, {400, 560}, BLACK, "", 2, 2, 36, 2, 2, true, true,
                                                 true, true, DARKGRAY, false, true, true, true, false, true);
    addButton(*database, {20, 10}, "Enable All hotspots", 18, 4, 0, 0);
    // A 36 x 32 picture in a 144 x 128 view is a factor of four in each direction.
    ImageRL face = gradientImage(36, 32);
    for (int person = 0; person < 3; ++person) {
      std::shared_ptr<ImageView> thumb = addImageView(*database, {144, 128}, 16, LIGHTGRAY);
      setImageViewImage(*thumb, face);
      // Each person gets an id button followed by an enable button, and both carry the person
      // index as their id.
      std::shared_ptr<Button> id = addButton(*database, {120, 10}, "Id: " + std::to_string(person), 20, 4, 0, person);
      // Swaps the button's background for a solid texture of the button's own size. Person 1 is
      // red and the others lime.
      id->texture = newSolidTexture(id->width, id->height, person == 1 ? RED : LIME);
      addButton(*database, {120, 10}, "Enable Hotspots ", 20, 4, 0, person);
    }

    std::shared_ptr<Window> camera = newWindow({450, 470}, {0, 0}, {200, 30}, BLACK, "", 2, 2, 36, 2, 2, true, true,
                                               true, true, DARKGRAY, false, true, false, false, false, false);
    std::shared_ptr<TextArea> address = addTextArea(*camera, {400, 80}, "Enter IP camera Address like "
                                                    "rtsp://127.0.0.1:8554/stream", true, 4, 20, {30, 30, 30, 254});
    addButton(*camera, {20, 10}, "Submit", 18, 4, 0, 0);

    std::shared_ptr<Window> confirm = newWindow({450, 360}, {0, 0}, {600, 40}, BLACK, "", 2, 2, 2, 2, 2, true, true,
                                                true, true, LIGHTGRAY, false, false, false, false, false, false);
    addTextArea(*confirm, {580, 36},
                "Experimental feature, Window may become unresponsive for large videos. Continue ?", false, 4, 18,
                {30, 30, 30, 254});
    addButton(*confirm, {240, 10}, "Yes", 18, 4, 0, 0);

    Label dropZone = initLabel({380, 200}, {450, 100}, "Drag/drop a video", 1, BLACK, 20, LIGHTGRAY);

    // Travel is 560 - 24 = 536, so the value 0.4 puts the knob at 450 + trunc(536 * 0.4) = 450 +
    // 214 = 664.
    std::shared_ptr<Slider> seekBar = newHorizontalSlider({450, 660}, {0, 0}, {560, 8}, 42, 24, true);
    setSliderValue(*seekBar, 0.4);
    // The bar sits 17 pixels above the track, level with the 42-tall knob, and it is as wide as
    // the knob's travel, so the markers line up with the knob's range.
    std::shared_ptr<HotspotBar> hotspots = newHotspotBar({450, 660 - 17}, {0, 0}, {knobTravel(*seekBar), 42}, BLANK,
                                                         28, 8, true);
    const Color personColours[3] = {PURPLE, ORANGE, YELLOW};
    // Marker x is (i * 53) % 530, which stays below the 536-pixel bar; i = 10 wraps back to x 0.
    // The person index cycles 0, 1, 2 and picks the colour.
    for (int i = 0; i < 40; ++i) {
      const int64_t person = i % 3;
      addHotspotMarker(*hotspots, {(i * 53) % 530, 21 - 14, person, personColours[person]});
    }

    // ---- Frames: type into the address field, hover a menu button ----
    for (int f = 0; f < 12; ++f) {
      // After the window has settled, so the pointer's own position at start-up does not override it.
      if (f == 4) rlInjectMouseMove(static_cast<float>(menu->x + 50), 50);
      // The typed character goes to whichever widget reads text input. The address field's text is
      // printed at the end, which shows what it received.
      if (f == 2) rlInjectChar('!');
      // Draw order is paint order: later widgets cover earlier ones, so the menu, the confirmation
      // window and the toast end up on top.
      BeginDrawing();
      ClearBackground(BLACK);
      drawLabel(dropZone, WHITE);
      drawHotspotBar(*hotspots);
      updateSlider(*seekBar);
      drawSlider(*seekBar);
      updateWindow(database);
      drawWindow(*database);
      updateWindow(camera);
      drawWindow(*camera);
      updateIcon(menuIcon);
      drawIcon(menuIcon);
      drawWindow(grow(menu));
      updateWindow(confirm);
      drawWindow(*confirm);
      updateToast(*messageLine);
      drawToast(*messageLine);
      // Taken in the last of the 12 frames, after every widget has drawn, so the image holds the
      // settled state.
      if (f == 11) TakeScreenshot(output.c_str());
      EndDrawing();
    }
    // Copied while the widgets still exist, because the scope ends right after this line.
    typed = address->text;
  }  // widgets released while the window is open, so fonts and textures are unloaded

  // ---- De-initialisation ----
  CloseWindow();
  // Reads the written file back. The check passes only when it loads at the 1280 x 720 size the
  // window was opened with.
  ImageRL check = loadImageFile(output);
  const bool ok = check.image.data != nullptr && check.image.width == 1280 && check.image.height == 720;
  std::printf("%s: %s (%s)\n", ok ? "wrote" : "failed to write", output.c_str(), typed.c_str());
  return ok ? 0 : 1;
}
