// A decoder that reaches up into the control: the checker must refuse it.
#include "control/com_kvora_c.hpp"
