#include "korvane/sensor_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "korvane/core/base.hpp"
#include "korvane/sensor_executable.hpp"
#include "korvane/sensor_factory.hpp"
#include "korvane/signal_events.hpp"
#include "korvane/utils/errors.hpp"
#include "korvane/utils/log.hpp"
#include "korvane/utils/posix_call.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// The idle loop's step: a signal cuts it short.
constexpr auto IDLE_STEP = 100ms;

// The signal handler of run_sensor_from_config, taken on the main flow.
[[noreturn]] void on_signal(int signo, bool& running, BaseSensor* sensor) {
  log::debug("Sensor process received signal {}, shutting down...", signo);
  running = false;
  if (sensor) {
    try {
      sensor->stop();
    } catch (const std::exception& error) {
      log::error("Error stopping sensor: {}", error.what());
    }
  }
  throw SystemExit{0};
}

void take_signal(bool& running, BaseSensor* sensor) {
  if (int signo = signal_events::take_pending()) on_signal(signo, running, sensor);
}

// A sensor whose publishing thread died is never left looking alive.
void check_health(const BaseSensor& sensor) {
  if (sensor.status() != SensorStatus::ERROR) return;
  const auto message = sensor.stats().value("error_message", nlohmann::ordered_json());
  throw RuntimeError("Sensor " + sensor.config()->name + " publishing thread failed" +
                     (message.is_string() ? ": " + message.get<std::string>() : std::string()));
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = posix_call("read", [&] { return ::read(fd, buffer, sizeof buffer); });
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

SensorProcess::SensorProcess(std::string name, const LaunchRecord& record)
    : name(std::move(name)),
      process(sensor_executable(), {this->name, std::to_string(::getpid())},
              encode_launch_record(record)) {
  // A terminal's Ctrl+C reaches the sensor processes too; one may end before the main flow has
  // taken the signal and asked it to stop.
  process.on_end([name = this->name, stop_requested = _stop_requested](const ChildEnd& end) {
    if (stop_requested->load() || signal_events::received()) return;
    log::error("Sensor process '{}' (pid {}) ended unexpectedly: {}", name, end.pid, describe(end));
  });
}

void SensorProcess::start() {
  process.start();
  log::info("Started sensor process: {} (PID: {})", name, process.pid());
}

void SensorProcess::terminate() {
  _stop_requested->store(true);
  process.terminate();
}

void SensorProcess::kill() {
  _stop_requested->store(true);
  process.kill();
}

void SensorProcess::stop() {
  if (!process.is_alive()) return;
  terminate();
  process.join(5s);
  if (process.is_alive()) {
    log::warning("Force killing sensor process: {}", name);
    kill();
    process.join();
  }
  log::info("Stopped sensor process: {}", name);
}

void run_sensor_from_config(const LaunchRecord& sensor_config) {
  std::shared_ptr<BaseSensor> sensor;
  bool running = true;
  try {
    try {
      take_signal(running, nullptr);
      sensor = instantiate_sensor(sensor_config);
      take_signal(running, sensor.get());
      if (!sensor->initialize()) {
        log::error("Failed to initialize sensor in process");
        throw SystemExit{1};
      }
      take_signal(running, sensor.get());
      sensor->start();
      while (running) {
        if (int signo = signal_events::wait_for(IDLE_STEP)) on_signal(signo, running, sensor.get());
        check_health(*sensor);
      }
    } catch (const std::exception& error) {
      log::error("Sensor process error: {}", error.what());
      print_exception("Traceback (sensor process):", std::current_exception());
      throw SystemExit{1};
    }
  } catch (...) {
    if (sensor) {
      try {
        sensor->stop();
      } catch (...) {
        // The way out is already decided; a failing second stop changes nothing.
      }
    }
    throw;
  }
  throw SystemExit{0};
}

int sensor_process_main(int argc, char** argv) {
  signal_events::install({SIGINT, SIGTERM});
  // No orphan: the kernel ends this process when the launcher's spawning thread ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvane-sensor SLOT LAUNCHER_PID (launch record on fd %d)\n",
                 ChildProcess::input_fd);
    return 2;
  }
  // The launcher may have died before the request above took effect.
  if (std::to_string(::getppid()) != argv[2]) return 1;
  log::set_label(argv[1]);
  try {
    const auto record = decode_launch_record(read_all(ChildProcess::input_fd));
    ::close(ChildProcess::input_fd);
    run_sensor_from_config(record);
  } catch (const SystemExit& exit) {
    return exit.code;
  } catch (...) {
    print_exception("Traceback (sensor process):", std::current_exception());
    return 1;
  }
}

}  // namespace korvane
