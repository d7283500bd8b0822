// Registration from dropped photos and from the current frame, and the database panel it fills.
#include "app_harness.h"

namespace {

// Thumbnail, "Id: N" and "Enable Hotspots " of person n in the database panel (after "Enable All hotspots").
void expectPersonWidgets(int64_t n) {
  const std::vector<std::shared_ptr<Child>>& children = app.databasePanel->children;
  size_t first = 1 + static_cast<size_t>(n) * 3;
  ASSERT_GE(children.size(), first + 3);
  EXPECT_EQ(children[first]->kind, child_imageView);
  EXPECT_EQ(children[first]->image_view->width, 144);
  EXPECT_EQ(children[first]->image_view->height, 128);
  ASSERT_EQ(children[first + 1]->kind, child_button);
  const Button& id = *children[first + 1]->button;
  EXPECT_EQ(id.text, "Id: " + std::to_string(n));
  EXPECT_EQ(id.id, n);
  EXPECT_EQ(id.state, 0);
  ASSERT_EQ(children[first + 2]->kind, child_button);
  EXPECT_EQ(children[first + 2]->button->text, "Enable Hotspots ");
  EXPECT_EQ(children[first + 2]->button->id, n);
}

}  // namespace

TEST_F(AppTest, RegisterFromDroppedPhotos) {
  struct Row {
    const char* name;
    std::string path;
    int64_t added;        // persons added
    const char* message;  // message shown, or null for none
  };
  const Row rows[] = {
      {"one face (RGBA png)", sharedPath("faces/lin-manuel-miranda.png"), 1, nullptr},
      {"two faces: only the first", sharedPath("faces/two_people.jpg"), 1, nullptr},
      {"no face: silent", mediaPath("noface.png"), 0, nullptr},
      {"not an image", mediaPath("notimage.png"), 0, MSG_BAD_IMAGE},
      {"one face (RGB jpg)", sharedPath("faces/obama.jpg"), 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int64_t before = app.faceDb.count;
    size_t children = app.databasePanel->children.size();
    std::string shownBefore = app.messageLine->text;
    registerImage(row.path);
    frames(1);
    EXPECT_EQ(app.faceDb.count, before + row.added);
    EXPECT_EQ(app.databasePanel->children.size(), children + 3 * static_cast<size_t>(row.added));
    if (row.added == 1) expectPersonWidgets(before);
    if (row.message != nullptr) {
      EXPECT_TRUE(messageSeen(row.message, 3));
    } else {
      EXPECT_TRUE(app.messageLine->pending.empty());
      EXPECT_EQ(app.messageLine->text, shownBefore) << "no new message";
    }
  }
  // The first registered face is lin's: his photo matches row 0 closely, obama's photo does not.
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  ASSERT_EQ(app.faceDb.count, 4);
  Tensor row3 = slice(app.faceDb.embeddings, 0, 3, 4);
  NearestMatch m = queryNearest(app.faceDb, row3);
  EXPECT_EQ(m.index, 0);
  EXPECT_LT(m.distance, 0.01);

  // The panel shows the thumbnails and buttons once opened.
  clickMenu(menu_showDatabase);
  Screen s = grabScreen();
  const Button& id0 = *app.databasePanel->children[2]->button;
  ASSERT_TRUE(id0.visible);
  EXPECT_GT(s.count(id0.x, id0.y, id0.width, id0.height, LIME), id0.width * 5);
}

TEST_F(AppTest, EleventhPersonIsRefused) {
  for (int i = 0; i < 10; ++i) registerImage(sharedPath("faces/obama_small.jpg"));
  ASSERT_EQ(app.faceDb.count, 10);
  size_t children = app.databasePanel->children.size();
  EXPECT_EQ(children, 1u + 30u);
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  EXPECT_TRUE(messageSeen(MSG_DATABASE_FULL, 3));
  EXPECT_EQ(app.faceDb.count, 10);
  EXPECT_EQ(app.databasePanel->children.size(), children);
}

TEST_F(AppTest, RegisterCurrentFrame) {
  // Without a video nothing happens.
  clickMenu(menu_registerCurrentFrame);
  EXPECT_EQ(app.faceDb.count, 0);
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  frames(1);
  double before = getCurrentTime(app.playbackReader);
  clickMenu(menu_registerCurrentFrame);
  EXPECT_EQ(app.faceDb.count, 1);
  expectPersonWidgets(0);
  EXPECT_GT(getCurrentTime(app.playbackReader), before);
  // The registered person is now recognised in the following frames.
  ASSERT_TRUE(framesWithin([] { return !app.frameLabels.empty(); }, 60.0));
  EXPECT_EQ(app.frameLabels[0].person_index, 0);
}
