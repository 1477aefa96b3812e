# The control object. The week rollover of the clock setting is resolved in gps/ (gps_time).
kvora_add_library(control SOURCES com_kvora_c.cpp
  LIBS kvora::state kvora::serial kvora::gps kvora::echo kvora::recording kvora::geodesy
       kvora::platform kvora::platform_ui)
