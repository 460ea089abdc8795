/*
 * Hands out the profile singleton and drops ownership reports unprocessed.
 */
#include "Server/audio/HXLPProfile.h"

#include "Server/core/Singleton.h"

HXLPProfile* HXLPProfile::instance() { return singletonInstance<HXLPProfile>(); }

void HXLPProfile::setConnectionOwnership(const std::string&, bool) {}
