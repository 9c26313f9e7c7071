#pragma once
// What the library uses of the log-structured store file: CreateOrOpenLSS, the store,
// transaction and element interfaces, Seid, the settings and open modes, and its exceptions.

#include "zoLss/lss.h"
#include "zoLss/lss_exceptions.h"
#include "zoLss/lss_settings.h"
#include "zoLss/seid.h"
