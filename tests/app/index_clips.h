// Clips of the index tests, made once per build with the ffmpeg CLI (cached under the build folder), by name:
//   "intra25.mp4"      10 s, 25 fps, 640 x 480, every frame a key frame: lin-manuel-miranda.png (index at the front)
//   "truncated.mp4"    the first 70 % of intra25.mp4's bytes: frames stop near 7 s of a stated 10 s
//   "corrupted.mp4"    intra25.mp4 with its bytes from 40 % to 75 % (about 4 s to 7.5 s) overwritten by noise
//   "audio_longer.mp4" 4 s of 25 fps 320 x 240 test pattern with a 7 s audio track (the input outlasts the video)
//   "motion.mp4"       6 s, 25 fps, 320 x 240 moving test pattern, H.264 with B-frames (pictures come out of the
//                      decoder in another order than they go in)
//   "long_one_key.mp4" 480 s, 10 fps, 1280 x 720 H.264 with a single key frame: a seek to the middle decodes
//                      2400 frames
#pragma once

#include <string>

std::string indexClipPath(const std::string& name);
