// A program of a library user: includes every public package header and calls into each module,
// printing what a test can check. No device and no network: the bus runs on an ipc endpoint in a
// folder of its own.
#include <korvane/config.hpp>
#include <korvane/config/config_tree.hpp>
#include <korvane/config/loader.hpp>
#include <korvane/core.hpp>
#include <korvane/korvane.hpp>
#include <korvane/sensor_executable.hpp>
#include <korvane/sensor_factory.hpp>
#include <korvane/sensors.hpp>
#include <korvane/sensors/cameras.hpp>
#include <korvane/sensors/lidar.hpp>
#include <quilnet/node.hpp>
#include <quilnet/query.hpp>
#include <quilnet/serialization.hpp>
#include <quilnet/subscriber.hpp>

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

// These compile-time checks fail the consumer build if the public headers stop making the base
// sensors abstract or stop deriving RPLidarSensor from the lidar base.
static_assert(std::is_abstract_v<korvane::BaseSensor>);
static_assert(std::is_abstract_v<korvane::BaseCamera>);
static_assert(std::is_base_of_v<korvane::BaseLidar2DSensor, korvane::RPLidarSensor>);

namespace {

using namespace std::chrono_literals;

void library_root() {
  std::cout << "version " << korvane::version << "\n";
  for (const auto& model : korvane::SUPPORTED_ROBOTS) std::cout << "model " << model << "\n";
  const auto empty = korvane::get_default_config();
  std::cout << "default enabled " << empty.get_enabled_sensors().size() << "\n";
  const korvane::RobotSensorsConfig preset = korvane::get_robot_config("tovi-1");
  std::cout << "preset has lidar " << preset.lidar.has_value() << "\n";
  // The manager is built from the default configuration in multiprocess mode; the printed count is
  // its status map.
  korvane::SensorManager manager(empty, /*use_multiprocess=*/true);
  std::cout << "statuses " << manager.get_sensor_status().size() << "\n";
  std::cout << "sensor program " << korvane::sensor_executable().string() << "\n";
}

// A camera record registered in a registry of the user's own, as a driver outside the library
// would.
void camera_from_record() {
  korvane::SensorFactory factory;
  // The class path registered here must match the record's `_target_`. `instantiate` returns
  // `std::any`, and the `any_cast` throws `bad_any_cast` unless it holds exactly
  // `shared_ptr<CameraConfig>`.
  korvane::register_config<korvane::CameraConfig>(factory, "consumer.CameraConfig");
  korvane::LaunchRecord record = {
      {"_target_", "consumer.CameraConfig"},
      {"name", "head"},
      {"type", korvane::enum_member(korvane::SensorType::CAMERA_RGB)},
      {"width", 1280},
      {"height", 720},
      {"fps", 15.0},
      {"publish_mode", korvane::enum_member(korvane::PublishMode::BOTH)},
  };
  const auto camera =
      std::any_cast<std::shared_ptr<korvane::CameraConfig>>(factory.instantiate(record));
  std::cout << "camera " << camera->name << " " << camera->width << "x" << camera->height << " "
            << korvane::enum_qualified(camera->publish_mode) << " rate " << camera->rate_hz << "\n";
}

// The camera drivers' records as their defaults make them, and a USB camera as discovery describes
// one: no device is opened.
void camera_drivers() {
  auto rgb = std::make_shared<korvane::RGBCameraConfig>("front");
  // The RGB configuration is validated in place; the stereo one goes through `make_validated`,
  // which returns a pointer used in the loop below.
  rgb->validate();
  const auto zed =
      korvane::make_validated(korvane::ZEDCameraConfig("head", korvane::SensorType::CAMERA_RGBD));
  // Both pointers are cast to `CameraConfig*` so that the braced list has one element type.
  for (const korvane::CameraConfig* config : {static_cast<korvane::CameraConfig*>(rgb.get()),
                                              static_cast<korvane::CameraConfig*>(zed.get())}) {
    std::cout << "streams " << config->name;
    for (const auto& [type, stream] : config->streams)
      std::cout << " " << korvane::stream_word(type);
    std::cout << "\n";
  }
  // The frame source always returns an empty optional, so constructing the camera needs no device.
  const korvane::RGBCamera camera(rgb, [] { return std::optional<cv::Mat>(); });
  std::cout << "rgb camera " << korvane::enum_qualified(camera.status()) << "\n";

  korvane::SupportedFormats formats;
  formats.at_or_add("MJPG") = {{1920, 1080, 5.0}, {1280, 720, 30.0}};
  // The camera is built from a name, a device path list, an index and its formats, as discovery
  // would describe it; no device is opened.
  const korvane::USBCamera usb("Desk camera", {"/dev/video4"}, 4, formats);
  const auto best = usb.get_best_resolution("MJPG");
  std::cout << "usb " << usb.device_path() << " best " << best->width << "x" << best->height << " "
            << korvane::to_json(usb.supported_formats()).dump() << "\n";
}

// A configuration file read into a configuration tree, laid over the defaults and updated by key.
void config_tree_from_file(const std::filesystem::path& folder) {
  const auto file = folder / "sensors.yaml";
  std::ofstream(file) << "lidar:\n  enable: true\n  serial_port: /dev/ttyUSB1\n";
  // The file's tree is merged onto the defaults' tree, then `update_config_tree` sets `lidar.rate`
  // by its dotted key before converting back to a record.
  auto tree = korvane::merge_config_trees(
      korvane::config_tree_from_record(korvane::get_default_config()),
      korvane::config_tree_from_mapping(korvane::load_yaml_config(file)));
  korvane::update_config_tree(tree, "lidar.rate", 5);
  const auto config = korvane::config_tree_to_record(tree);
  // `at(0)` needs at least one enabled sensor, and `serial_port` is dereferenced; the file above
  // provides both.
  std::cout << "config enabled " << config.get_enabled_sensors().at(0) << " "
            << *config.lidar->serial_port << " rate " << korvane::format_real(config.lidar->rate)
            << "\n";
}

void lidar_from_record() {
  // Only four fields are given; the printed device path and topic come from the configuration's
  // own defaults.
  const korvane::LaunchRecord record = {
      {"_target_", korvane::RP_LIDAR_CONFIG_CLASS},
      {"name", "lidar"},
      {"type", korvane::enum_member(korvane::SensorType::LIDAR)},
      {"serial_port", "/dev/ttyUSB0"},
  };
  const auto lidar =
      std::any_cast<std::shared_ptr<korvane::RPLidarConfig>>(korvane::instantiate(record));
  std::cout << "lidar " << lidar->name << " " << lidar->device_path << " topic " << lidar->topic
            << "\n";
}

void serialization_round_trip() {
  // A 4-row, 6-column, 3-channel image with timestamp 7; after the round trip it prints as 6x4,
  // columns first.
  quilnet::serialization::ImagePayload frame{cv::Mat(4, 6, CV_8UC3, cv::Scalar(10, 20, 30)), 7};
  const auto image =
      quilnet::serialization::deserialize_image(quilnet::serialization::serialize_image(frame));
  std::cout << "image " << image.data.cols << "x" << image.data.rows << " " << image.encoding << " "
            << image.timestamp << "\n";
}

// A node that hosts the router, a subscriber and a query client, all on one private endpoint.
void bus_round_trip(const std::filesystem::path& folder) {
  // The router listens on a Unix socket inside the temporary folder, so no TCP port is used.
  const auto config =
      quilnet::Config::from_json5("{mode: 'router', listen: {endpoints: ['unixsock-stream/" +
                                      (folder / "bus").string() + "']}}",
                                  "consumer");
  quilnet::Node node("consumer", "robot", config);
  const auto service = node.create_service("status", [](const quilnet::Bytes&) {
    return nlohmann::ordered_json{{"alive", true}};
  });
  // The service is named "status" on a node whose second argument is "robot", and it is queried as
  // "robot/status" with a five-second limit.
  quilnet::QueryClient client(config);
  for (const auto& reply : client.get("robot/status", 5s)) {
    std::cout << "reply " << quilnet::serialization::deserialize_json(reply.payload).dump() << "\n";
  }

  quilnet::Subscriber subscriber("robot/**", config);
  // The subscription must be applied before publishing, or the single sample could be missed.
  if (!subscriber.wait_ready(5s)) throw std::runtime_error("the subscription was never applied");
  // Block congestion control makes the publish wait rather than drop the sample.
  const auto publisher = node.create_publisher("scan", {{"congestion_control", "block"}});
  const std::string text = "hello";
  publisher->publish({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (const auto sample = subscriber.receive(5s)) {
    std::cout << "sample " << sample->key << " "
              << std::string(sample->payload.begin(), sample->payload.end()) << "\n";
  }
}

// `mkdtemp` fills in the `XXXXXX` in place, which is why it gets the string's writable buffer; the
// destructor deletes the whole tree.
struct TemporaryFolder {
  TemporaryFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvane-consumer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

}  // namespace

int main() {
  library_root();
  camera_from_record();
  camera_drivers();
  lidar_from_record();
  serialization_round_trip();
  // Only the last two steps touch the disk. The folder is destroyed at the end of `main`, after
  // `bus_round_trip` has already released its node and subscriber.
  const TemporaryFolder folder;
  config_tree_from_file(folder.path);
  bus_round_trip(folder.path);
  return 0;
}
