// Library code left inside a program folder.
#pragma once
