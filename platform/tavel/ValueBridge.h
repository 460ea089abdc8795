#pragma once

#include "platform/objects/Value.h"
#include "platform/tavel/Object.h"

// Between the core object type and message values. Core kinds that messages have no type
// for (URL, set, error) travel as one-key dictionaries ("$tavel.url", "$tavel.set",
// "$tavel.error") and come back as what they were.
namespace platform::tavel {

Object toObject(const platform::Value& value);
// Descriptors, shared memory, endpoints, connections and error events have no core
// equivalent and give null.
platform::Value toValue(const Object& object);

}  // namespace platform::tavel
