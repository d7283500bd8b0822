// Camera streams from a typed address: a stream served by the test on 127.0.0.1, and an address nobody serves.
#include "app_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Serves one file to the first client on 127.0.0.1, a chunk every 20 ms like a live source, until stopped.
class LoopbackStreamServer {
 public:
  explicit LoopbackStreamServer(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    data_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackStreamServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    // Waits at most 60 s for the client.
    pollfd p{fd_, POLLIN, 0};
    for (int i = 0; i < 600 && !stop_; ++i) {
      if (poll(&p, 1, 100) > 0) break;
    }
    if (stop_ || (p.revents & POLLIN) == 0) return;
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    size_t sent = 0;
    while (!stop_ && sent < data_.size()) {
      size_t n = std::min<size_t>(16384, data_.size() - sent);
      ssize_t w = send(client, data_.data() + sent, n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(client);
  }

  std::string data_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

class CameraTest : public AppTest {
 protected:
  // Opens the camera dialog, replaces the address text and presses "Submit".
  void submitAddress(const std::string& typed) {
    if (!app.ipCameraDialog->visible) clickMenu(menu_registerIpCamera);
    ASSERT_TRUE(app.ipCameraDialog->visible);
    const TextArea& area = *app.ipCameraTextArea;
    clickAt(area.x + 20, area.y + 20);  // focus; the first focus clears the example text
    while (!getText(area).empty()) {
      rlInjectKey(KEY_BACKSPACE, true);
      rlInjectKey(KEY_BACKSPACE, false);
      frames(1);
    }
    typeText(typed);
    rlInjectKey(KEY_ENTER, true);  // a trailing new line, stripped on submit
    rlInjectKey(KEY_ENTER, false);
    frames(2);
    ASSERT_EQ(getText(area), typed + "\n");
    clickButton(*app.submitButton);
  }
};

TEST_F(CameraTest, StreamFromTypedAddressPlaysAndCannotSeekOrIndex) {
  registerImage(sharedPath("faces/lin-manuel-miranda.png"));
  app.registerDialog->visible = false;
  LoopbackStreamServer server(mediaPath("lin_still.ts"));
  submitAddress("  tcp://127.0.0.1:" + std::to_string(server.port()) + " ");
  ASSERT_TRUE(app.videoActive);
  EXPECT_TRUE(app.playbackIsStream);
  EXPECT_FALSE(app.ipCameraDialog->visible);
  EXPECT_FALSE(app.seekBar->show_progress);
  EXPECT_EQ(app.seekBar->on_hover.procedure, nullptr) << "no time tooltip for a stream";
  EXPECT_EQ(app.videoPath, "");
  EXPECT_EQ(app.indexVideoPath, "");
  // It plays and the registered person is recognised in it.
  ASSERT_TRUE(framesUntil([] { return !app.frameLabels.empty(); }, 40));
  EXPECT_EQ(app.frameLabels[0].person_index, 0);
  // Unknown length: marks at the start, the knob stays at the start, a click on the track changes nothing.
  for (const HotspotMarker& m : app.hotspotBar->markers) EXPECT_EQ(m.x, 0);
  const Slider& seek = *app.seekBar;
  EXPECT_EQ(seek.knob->x, seek.x);
  clickAt(seek.x + knobTravel(seek) * 3 / 4, seek.y + 4);
  EXPECT_TRUE(app.videoActive);
  frames(2);
  EXPECT_EQ(seek.knob->x, seek.x);
  // Index generation is refused for a stream.
  clickMenu(menu_generateIndex);
  clickButton(*app.yesButton);
  EXPECT_TRUE(messageSeen(MSG_NO_PLAYBACK, 3));
  EXPECT_FALSE(app.indexing);
}

TEST_F(CameraTest, AddressNobodyServesLeavesTheDialogOpen) {
  dropVideo(mediaPath("lin_still.mp4"));
  ASSERT_TRUE(app.videoActive);
  submitAddress("tcp://127.0.0.1:" + std::to_string(freeLoopbackPort()));
  EXPECT_FALSE(app.videoActive);
  EXPECT_FALSE(app.playbackReader.opened) << "the previous video stopped";
  EXPECT_TRUE(app.ipCameraDialog->visible);
  frames(1);
  Screen s = grabScreen();
  EXPECT_GT(s.count(20, 100, 480, 360, LIGHTGRAY), 480 * 360 / 2) << "the drop zone is back";
  // An empty address fails the same way.
  submitAddress("");
  EXPECT_FALSE(app.videoActive);
  EXPECT_TRUE(app.ipCameraDialog->visible);
}
