// The system calls of the POSIX serial port that tests replace, so that a
// request the test machine's devices cannot answer (a pty has no USB
// latency to set) is still seen being made, and its refusal tolerated.
// An LD_PRELOAD shim would not run under the sanitizer builds.
#pragma once

namespace icrw::platform {

// ioctl(2) as the port calls it for the serial driver's settings
// (TIOCGSERIAL, TIOCSSERIAL).
using SerialIoctl = int (*)(int fd, unsigned long request, void* argument);

// Replaces the port's serial-driver ioctl; null restores the system's.
void posix_set_serial_ioctl(SerialIoctl call);

}  // namespace icrw::platform
