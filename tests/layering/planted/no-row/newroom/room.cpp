// A folder with sources and no row in the layering table: the checker must refuse it.
#include "bytes/byte_order.hpp"
