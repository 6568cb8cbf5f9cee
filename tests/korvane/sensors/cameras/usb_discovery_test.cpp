// USB camera discovery against the fake video tool: the record's mode questions, the format
// parse, the listing's blocks, order and failures, and the link search below a device tree.

#include "korvane/sensors/cameras/usb_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fake_v4l2.hpp"
#include "korvane/utils/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeV4l2;
using testing::LogCapture;

// Builds expected format maps to compare with the parser's output. The whole mode list for each
// code is assigned through at_or_add.
SupportedFormats formats_of(
    std::initializer_list<std::pair<std::string, std::vector<FormatEntry>>> entries) {
  SupportedFormats formats;
  for (const auto& [code, modes] : entries) formats.at_or_add(code) = modes;
  return formats;
}

// --- The record ---

TEST(USBCamera, AnswersExactModesOnly) {
  // A mode matches only when all four values are exact. 29.97 does not equal 30, "mjpg" does not
  // equal "MJPG", and 480x640 does not match 640x480. With no paths, device_path and
  // primary_device are empty; otherwise device_path is the first path.
  const USBCamera camera("Cam", {}, 0, formats_of({{"MJPG", {{640, 480, 30.0}}}}));
  EXPECT_TRUE(camera.supports_resolution("MJPG", 640, 480, 30));
  EXPECT_FALSE(camera.supports_resolution("MJPG", 640, 480, 29.97));
  EXPECT_FALSE(camera.supports_resolution("mjpg", 640, 480, 30.0));
  EXPECT_FALSE(camera.supports_resolution("MJPG", 480, 640, 30.0));
  EXPECT_EQ(camera.device_path(), "");
  EXPECT_EQ(camera.primary_device(), "");
  const USBCamera bare("Cam", {"/dev/video0", "/dev/cam"}, 0);
  EXPECT_TRUE(bare.supported_formats().empty());
  EXPECT_FALSE(bare.supports_resolution("MJPG", 640, 480, 30.0));
  EXPECT_EQ(bare.get_best_resolution("MJPG"), std::nullopt);
  EXPECT_EQ(bare.device_path(), "/dev/video0");
}

struct BestCase {
  std::vector<FormatEntry> modes;
  double min_fps;
  std::optional<FormatEntry> best;
};

class BestResolution : public ::testing::TestWithParam<BestCase> {};

// Among the modes whose rate is at least min_fps, the largest area wins. A format code that is
// absent gives nullopt rather than falling back to another code.
TEST_P(BestResolution, IsTheLargestFastEnoughModeFirstListedAmongEqualAreas) {
  const USBCamera camera("Cam", {"/dev/video0"}, 0, formats_of({{"MJPG", GetParam().modes}}));
  EXPECT_EQ(camera.get_best_resolution("MJPG", GetParam().min_fps), GetParam().best);
  EXPECT_EQ(camera.get_best_resolution("YUYV", GetParam().min_fps), std::nullopt);
}

const std::vector<FormatEntry> THREE_MODES = {
    {1920, 1080, 5.0}, {1280, 720, 30.0}, {640, 480, 30.0}};

// With min 15, 1920x1080 at 5 fps is excluded, so 1280x720 wins; with min 5 it qualifies. 800x600
// at exactly 15 is accepted, so the comparison is >=. 640x480 and 480x640 have the same area
// (307200), so whichever is listed first wins. A mode at 10 fps under a minimum of 15, or an empty
// list, gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, BestResolution,
    ::testing::Values(
        BestCase{THREE_MODES, 15.0, FormatEntry{1280, 720, 30.0}},
        BestCase{THREE_MODES, 5.0, FormatEntry{1920, 1080, 5.0}},
        BestCase{{{800, 600, 15.0}}, 15.0, FormatEntry{800, 600, 15.0}},
        BestCase{{{640, 480, 30.0}, {480, 640, 30.0}}, 15.0, FormatEntry{640, 480, 30.0}},
        BestCase{{{480, 640, 30.0}, {640, 480, 30.0}}, 15.0, FormatEntry{480, 640, 30.0}},
        BestCase{{{640, 480, 10.0}}, 15.0, std::nullopt}, BestCase{{}, 15.0, std::nullopt}));

// --- The format listing ---

struct FormatsCase {
  // The name becomes the suffix of the instantiated test.
  std::string name;
  std::string output;
  SupportedFormats expected;
};

class ParseFormats : public ::testing::TestWithParam<FormatsCase> {};

TEST_P(ParseFormats, BuildsTheMap) {
  EXPECT_EQ(_parse_formats(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFormats,
    ::testing::Values(
        FormatsCase{
            "LargestFirst",
            "ioctl: VIDIOC_ENUM_FMT\n\tType: Video Capture\n\n"
            "\t[0]: 'MJPG' (Motion-JPEG, compressed)\n"
            "\t\tSize: Discrete 640x480\n\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
            "\t\tSize: Discrete 1920x1080\n\t\t\tInterval: Discrete 0.033s (30.000 fps)\n"
            "\t\t\tInterval: Discrete 0.067s (15.000 fps)\n"
            "\t\t\tInterval: Discrete 0.133s (7.500 fps)\n",
            formats_of(
                {{"MJPG",
                  {{1920, 1080, 30.0}, {1920, 1080, 15.0}, {1920, 1080, 7.5}, {640, 480, 30.0}}}})},
        FormatsCase{"EqualAreaAndRateKeepOutputOrder",
                    "[0]: 'MJPG'\nSize: Discrete 480x640\n(30.000 fps)\n"
                    "Size: Discrete 640x480\n(30.000 fps)\n",
                    formats_of({{"MJPG", {{480, 640, 30.0}, {640, 480, 30.0}}}})},
        FormatsCase{"DuplicatesAndARepeatedHeaderMerge",
                    "[0]: 'MJPG'\nSize: Discrete 640x480\n(30.000 fps)\n(30.000 fps)\n"
                    "[1]: 'YUYV'\nSize: Discrete 320x240\n(30.000 fps)\n"
                    "[2]: 'MJPG'\nSize: Discrete 1280x720\n(10.000 fps)\n(30.000 fps)\n",
                    formats_of({{"MJPG", {{1280, 720, 30.0}, {1280, 720, 10.0}, {640, 480, 30.0}}},
                                {"YUYV", {{320, 240, 30.0}}}})},
        FormatsCase{"HeaderWithoutModes", "[0]: 'H264'\n", formats_of({{"H264", {}}})},
        FormatsCase{
            "IntervalsWithoutFormatOrSizeAreIgnored",
            "(30.000 fps)\nSize: Discrete 640x480\n(30.000 fps)\n[0]: 'MJPG'\n(15.000 fps)\n",
            // The new format's interval takes the size seen before its header.
            formats_of({{"MJPG", {{640, 480, 15.0}}}})},
        FormatsCase{"UnrecognisedLinesChangeNothing",
                    "[0]: 'MJPG'\nSize: Discrete 640x480\n[1]: 'MJ PG'\nSize: Stepwise 16x16\n"
                    "(30.000 fps)\n(7.5-30 fps)\n",
                    formats_of({{"MJPG", {{640, 480, 30.0}}}})},
        FormatsCase{"Empty", "", SupportedFormats{}}),
    [](const auto& info) { return info.param.name; });

// A rate that looks like a number but fails to convert makes the parser throw ValueError for the
// whole listing. _get_device_formats turns that same failure into an empty map.
TEST(ParseFormats, ARateThatIsNoNumberFailsTheWholeListing) {
  EXPECT_THROW(_parse_formats("[0]: 'MJPG'\nSize: Discrete 640x480\n(1.2.3 fps)\n"), ValueError);
}

const std::string MJPG_FORMATS = "[0]: 'MJPG'\nSize: Discrete 640x480\n(30.000 fps)\n";

// Formats are registered by node name without the folder. A non-zero exit status (the third
// argument), a byte that is not UTF-8, rate text the parser rejects, and a node with no registered
// output each give an empty map.
TEST(GetDeviceFormats, ReadsTheToolAndGivesAnEmptyMapOnEveryFailure) {
  FakeV4l2 tool;
  tool.set_formats("video1", MJPG_FORMATS);
  EXPECT_EQ(_get_device_formats("/dev/video1"), formats_of({{"MJPG", {{640, 480, 30.0}}}}));
  tool.set_formats("video2", MJPG_FORMATS, 1);
  EXPECT_TRUE(_get_device_formats("/dev/video2").empty());
  tool.set_formats("video3", MJPG_FORMATS + "Driver \xff\n");
  EXPECT_TRUE(_get_device_formats("/dev/video3").empty());
  tool.set_formats("video4", MJPG_FORMATS + "(..) fps)\n(. fps)\n");
  EXPECT_TRUE(_get_device_formats("/dev/video4").empty());
  EXPECT_TRUE(_get_device_formats("/dev/video5").empty());  // no such device
}

// --- The listing ---

struct ListingCase {
  std::string name;
  std::string output;
  // The exit status the fake tool reports for the listing.
  int status;
  // name, device_index, device_paths of each camera listed
  std::vector<std::tuple<std::string, int, std::vector<std::string>>> cameras;
  std::vector<std::string> log;
};

class ListCameras : public ::testing::TestWithParam<ListingCase> {};

// Only video0 has formats registered, so every other node's format query fails. Each camera is
// compared by name, index and paths, and the whole log is compared too.
TEST_P(ListCameras, ReadsTheDeviceBlocks) {
  FakeV4l2 tool;
  tool.set_listing(GetParam().output, GetParam().status);
  tool.set_formats("video0", MJPG_FORMATS);
  LogCapture log;
  const auto cameras = list_cameras(tool.dev());
  std::vector<std::tuple<std::string, int, std::vector<std::string>>> found;
  for (const auto& camera : cameras) {
    found.emplace_back(camera.name(), camera.device_index(), camera.device_paths());
  }
  EXPECT_EQ(found, GetParam().cameras);
  EXPECT_EQ(log.messages(), GetParam().log);
}

// Both blocks end with a /dev/media node, which the expected cameras leave out of their paths.
const std::string TWO_CAMERAS =
    "HD Webcam C615 (usb-0000:00:14.0-1):\n\t/dev/video2\n\t/dev/video3\n\t/dev/media1\n\n"
    "USB Camera (usb-0000:00:14.0-2):\n\t/dev/video0\n\t/dev/video1\n\t/dev/media0\n\n";

// Cameras are sorted by node number, not by listing order. Blank output gives no cameras and no
// log line. A non-zero exit discards even good output. A keyword may sit in the name or on a path
// line, in any case. A block needs a /dev/videoN node with digits, yet a bare /dev/video path is
// still kept. Trailing colons are stripped, and a header without a colon is accepted. Duplicate
// names stay separate, and the two cameras with index 8 keep their listing order. Output that is
// not UTF-8 fails the whole call.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListCameras,
    ::testing::Values(
        ListingCase{"SortedByNodeNumber",
                    TWO_CAMERAS,
                    0,
                    {{"USB Camera (usb-0000:00:14.0-2)", 0, {"/dev/video0", "/dev/video1"}},
                     {"HD Webcam C615 (usb-0000:00:14.0-1)", 2, {"/dev/video2", "/dev/video3"}}},
                    {"Found 2 USB camera(s)"}},
        ListingCase{"BlankOutput", " \n\n\t\n", 0, {}, {}},
        ListingCase{"ToolFailsDespiteGoodOutput",
                    TWO_CAMERAS,
                    1,
                    {},
                    {"Failed to discover cameras: Command 'v4l2-ctl --list-devices' returned "
                     "non-zero exit status 1"}},
        ListingCase{"KeywordsAnywhereAnyCase",
                    "Capture Card:\n\t/dev/video5\n\n"  // no keyword
                    "Grabber (UVC bridge):\n\t/dev/video4\n\n"
                    "Thing:\n\t/dev/video6\n\tLOGITECH\n\n",
                    0,
                    {{"Grabber (UVC bridge)", 4, {"/dev/video4"}}, {"Thing", 6, {"/dev/video6"}}},
                    {"Found 2 USB camera(s)"}},
        ListingCase{"BlocksWithoutANumberedVideoNode",
                    "Camera A:\n\t/dev/media0\n\n"
                    "Camera B:\n\t/dev/video\n\t/dev/videoX\n\n"
                    "Camera C:\n\t/dev/video\n\t/dev/video7\n",
                    0,
                    {{"Camera C", 7, {"/dev/video", "/dev/video7"}}},
                    {"Found 1 USB camera(s)"}},
        ListingCase{"NamesColonsAndExtraNewlines",
                    "Camera One::\n\t/dev/video9\n\n\n"
                    "Camera Two\n\t/dev/video8\n\n"
                    "Camera One::\n\t/dev/video8\n",
                    0,
                    {{"Camera Two", 8, {"/dev/video8"}},
                     {"Camera One", 8, {"/dev/video8"}},
                     {"Camera One", 9, {"/dev/video9"}}},
                    {"Found 3 USB camera(s)"}},
        ListingCase{"NotText",
                    "Camera \xc3\x28:\n\t/dev/video0\n",
                    0,
                    {},
                    {"Failed to discover cameras: Output of 'v4l2-ctl --list-devices' is not "
                     "UTF-8 text"}}),
    [](const auto& info) { return info.param.name; });

// Camera takes MJPG from video0 even though video1 reports YUYV. Nothing is registered for video3,
// so Webcam keeps an empty map.
TEST(ListCameras, ReadsTheFormatsOfTheFirstNodeOnly) {
  FakeV4l2 tool;
  tool.set_listing("Camera:\n\t/dev/video0\n\t/dev/video1\n\nWebcam:\n\t/dev/video3\n");
  tool.set_formats("video0", MJPG_FORMATS);
  tool.set_formats("video1", "[0]: 'YUYV'\n");
  const auto cameras = list_cameras(tool.dev());
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].supported_formats(), formats_of({{"MJPG", {{640, 480, 30.0}}}}));
  EXPECT_TRUE(cameras[1].supported_formats().empty());  // its query failed; still listed
}

// Nothing is cached between calls, so list_cameras and discover_usb_cameras each log the warning.
// _check_v4l2 itself adds no line.
TEST(ListCameras, WithoutTheToolWarnsOnEveryCall) {
  FakeV4l2 tool(/*installed=*/false);
  LogCapture log;
  EXPECT_FALSE(_check_v4l2());
  EXPECT_TRUE(list_cameras().empty());
  EXPECT_TRUE(discover_usb_cameras().empty());
  const std::string warning =
      "v4l2-ctl not available. Install with: sudo apt-get install v4l-utils";
  EXPECT_EQ(log.messages(), (std::vector<std::string>{warning, warning}));
}

// The fake waits 30 seconds before answering, but the listing is abandoned at its 5-second limit.
// The result is empty, with only the time-out logged.
TEST(ListCameras, AToolThatHangsIsKilledAtItsTimeout) {
  FakeV4l2 tool;
  tool.set_listing(TWO_CAMERAS, 0, /*delay=*/30.0);
  LogCapture log;
  EXPECT_TRUE(list_cameras().empty());
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Failed to discover cameras: Command 'v4l2-ctl "
                                      "--list-devices' timed out after 5.0 seconds"}));
}

// find_camera_by_index uses the position in the sorted list, so position 1 is the camera on node
// 2. find_camera_by_device matches only a camera's own device_index, so node 3 gives nothing even
// though it belongs to a camera.
TEST(ListCameras, LookupsByPositionAndByNodeNumber) {
  FakeV4l2 tool;
  tool.set_listing(TWO_CAMERAS);
  EXPECT_EQ(find_camera_by_index(0)->device_index(), 0);
  EXPECT_EQ(find_camera_by_index(1)->device_index(), 2);
  EXPECT_EQ(find_camera_by_index(2), std::nullopt);
  EXPECT_EQ(find_camera_by_index(-1), std::nullopt);
  EXPECT_EQ(find_camera_by_device(2)->name(), "HD Webcam C615 (usb-0000:00:14.0-1)");
  EXPECT_EQ(find_camera_by_device(3), std::nullopt);  // a second node of a camera
}

// --- Links below the device tree ---

class DeviceTree : public ::testing::Test {
 protected:
  // The tree holds a relative link, a chain of two links, a relative link that climbs two folders,
  // an absolute link, a linked folder, a two-link loop and a dangling link. The search has to get
  // past the loop and the dangling link without failing.
  void SetUp() override {
    fs::create_directories(dev() / "v4l" / "by-id");
    fs::create_directories(dev() / "v4l" / "by-path");
    std::ofstream(dev() / "video4") << "node";
    std::ofstream(dev() / "video5") << "node";
    fs::create_symlink("video4", dev() / "camera_front");
    fs::create_symlink("camera_front", dev() / "chain");
    fs::create_symlink("../../video4", dev() / "v4l" / "by-id" / "usb-Cam-video-index0");
    fs::create_symlink(dev() / "video5", dev() / "v4l" / "by-path" / "pci-usb-video-index1");
    fs::create_symlink("v4l", dev() / "v4l-link");  // a linked folder: never entered
    fs::create_symlink("loop-b", dev() / "loop-a");
    fs::create_symlink("loop-a", dev() / "loop-b");
    fs::create_symlink("/nowhere/video4", dev() / "dangling");
  }
  fs::path dev() const { return _tool.dev(); }
  std::string at(const std::string& relative) const { return (dev() / relative).string(); }

  FakeV4l2 _tool;
};

// Three links reach video4: camera_front directly, chain through camera_front, and the by-id link
// through ../../. The by-id link is found only once because v4l-link is not entered.
TEST_F(DeviceTree, FindsEveryLinkThatLeadsToTheNodeOutsideLinkedFolders) {
  auto found = find_symlinks_pointing_to(at("video4"), dev().string());
  ASSERT_EQ(found.size(), 3u);
  // The top folder's entries come before those of its subfolders.
  EXPECT_EQ(found.back(), at("v4l/by-id/usb-Cam-video-index0"));
  // Only the position of the last link is fixed, so just the links before it are sorted before
  // comparing.
  std::sort(found.begin(), found.end() - 1);
  EXPECT_EQ(found, (std::vector<std::string>{at("camera_front"), at("chain"),
                                             at("v4l/by-id/usb-Cam-video-index0")}));
  // A link is matched wherever the target is named from, and by its own path.
  EXPECT_EQ(find_symlinks_pointing_to(at("v4l/../video5"), dev().string() + "/"),
            (std::vector<std::string>{at("v4l/by-path/pci-usb-video-index1")}));
  EXPECT_TRUE(find_symlinks_pointing_to(at("video4"), at("missing")).empty());
}

// Each node is followed by its links: video4 at 0, its two top-level links at 1 and 2, and the
// by-id link at 3, then video5 at 4 with its by-path link at 5. The index (4) and the formats both
// come from the first node.
TEST_F(DeviceTree, ACameraListsEachNodeFollowedByItsLinks) {
  _tool.set_listing("USB Camera:\n\t" + at("video4") + "\n\t" + at("video5") + "\n");
  _tool.set_formats("video4", MJPG_FORMATS);
  const auto cameras = list_cameras(dev());
  ASSERT_EQ(cameras.size(), 1u);
  const auto& paths = cameras[0].device_paths();
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[0], at("video4"));
  EXPECT_EQ(paths[3], at("v4l/by-id/usb-Cam-video-index0"));
  EXPECT_EQ(paths[4], at("video5"));
  EXPECT_EQ(paths[5], at("v4l/by-path/pci-usb-video-index1"));
  EXPECT_EQ(cameras[0].device_index(), 4);
  EXPECT_FALSE(cameras[0].supported_formats().empty());
}

}  // namespace
}  // namespace korvane
