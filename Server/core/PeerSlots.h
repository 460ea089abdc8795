#pragma once

#include <cstddef>
#include <functional>

// The hooks one component leaves to the daemon's composition, as it lists them: each slot's
// name and whether something fills it. The composition test walks every list, so a slot added
// later that no component fills shows up there.
using SlotVisitor = std::function<void(const char* name, bool isSet)>;

namespace peer_slots {

struct AnyValue {
    template <typename T>
    operator T() const;
};

// The number of fields of an aggregate of single-value fields (function pointers and
// std::function): the most values it can be brace-initialised from.
template <typename T, typename... Values>
constexpr std::size_t fieldCount() {
    if constexpr (requires { T{Values{}..., AnyValue{}}; })
        return fieldCount<T, Values..., AnyValue>();
    else
        return sizeof...(Values);
}

}  // namespace peer_slots
