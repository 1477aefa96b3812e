# Kernel services: ports, files, clocks, text and the program's own path, with their test doubles.
list(APPEND kvora_platform_sources
  kernel/clock.cpp
  kernel/file.cpp
  kernel/memory_file_system.cpp
  kernel/own_path.cpp
  kernel/posix_calls.cpp
  kernel/scripted_serial.cpp
  kernel/serial_device.cpp
  kernel/utf.cpp
  kernel/virtual_clock.cpp)
