// What the logger needs from the C runtime: the CRT's own calls.
#pragma once

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
