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

void Chipset::beginVsc(uint32_t index) {
    std::lock_guard<std::mutex> l(vscLock_);
    pendingVscs_.insert(index);
}

bool Chipset::isVscPending(uint32_t index) {
    std::lock_guard<std::mutex> l(vscLock_);
    return pendingVscs_.count(index) != 0;
}

void Chipset::endVsc(uint32_t index) {
    std::lock_guard<std::mutex> l(vscLock_);
    pendingVscs_.erase(index);
}
