#include "convert_util.h"
