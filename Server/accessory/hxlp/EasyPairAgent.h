#pragma once

// The easy-pair agent of one connected accessory: pairs it with the companion through the
// profile's sender. The accessory manager's branch brings its body.
class EasyPairAgent {};
