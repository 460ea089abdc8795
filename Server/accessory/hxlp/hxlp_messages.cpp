#include "Server/accessory/hxlp/hxlp.h"
