// The program's own header: allowed.
#pragma once
