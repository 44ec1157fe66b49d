// The state of a unit of the system's service manager (systemd), asked over
// D-Bus on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set, else the
// standard socket).
//
// The unit is loaded by name (org.freedesktop.systemd1.Manager.LoadUnit):
// systemd keeps only units in use loaded, so an installed unit that is
// stopped would look missing to GetUnit. A unit without a unit file loads
// with LoadState "not-found" (older managers and stand-ins answer the error
// org.freedesktop.systemd1.NoSuchUnit instead); both are kNotFound. Every
// call on the bus has a deadline.
#pragma once

#include <chrono>
#include <string>

namespace platform {

enum class SystemUnitState {
  kRunning,     // ActiveState "active" and SubState "running"
  kNotRunning,  // any other state of a unit that exists
  kNotFound,    // no such unit
  kUnknown,     // no bus, no service manager on it, or any other error
};

SystemUnitState QuerySystemUnit(const std::string& unitName,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace platform
