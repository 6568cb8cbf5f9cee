#pragma once
// Any baud rate (scanners run at 115200, 256000 or 1000000, not all of them a termios constant),
// through the kernel's termios2 interface. Kept apart: its header clashes with <termios.h>.

namespace rplidar {

// Sets input and output speed of the open tty; returns false with errno set on failure.
bool set_serial_speed(int fd, int baudrate);

}  // namespace rplidar
