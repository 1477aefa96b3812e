# The control object. The build date (UTC, or SOURCE_DATE_EPOCH for reproducible builds) is
# taken when the project is configured; the clock setting only needs it to within a year.
string(TIMESTAMP kvora_build_year "%Y" UTC)
string(TIMESTAMP kvora_build_month "%m" UTC)
string(TIMESTAMP kvora_build_day "%d" UTC)
# No leading zero: 08 and 09 are not C++ integer literals.
string(REGEX REPLACE "^0" "" kvora_build_month "${kvora_build_month}")
string(REGEX REPLACE "^0" "" kvora_build_day "${kvora_build_day}")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build_date.hpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/control/build_date.hpp @ONLY)

kvora_add_library(control SOURCES com_kvora_c.cpp clock_setting.cpp
  LIBS kvora::state kvora::serial kvora::gps kvora::echo kvora::recording kvora::geodesy
       kvora::platform kvora::platform_ui)
target_include_directories(kvora_control PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
