#include "Server/platform/Chipset.h"

#include "Server/platform/Replaceable.h"

Chipset* makeDefaultChipset() {
    return new Chipset();
}

Chipset* Chipset::instance() {
    return Replaceable<Chipset, makeDefaultChipset>::get();
}

void Chipset::install(Chipset* chipset) {
    Replaceable<Chipset, makeDefaultChipset>::install(chipset);
}
